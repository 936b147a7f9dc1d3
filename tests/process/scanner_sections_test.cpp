// Each scanner has a section of its own: two scanners, used by one process or by two, share
// no chip state and never block each other, while the processes using one scanner share its
// guard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "link/usb_link.h"
#include "platform/shared_section.h"
#include "platform/temp_dir.h"
#include "probe_process.h"
#include "scan_record.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

ScanParameter SmallScan() {
    ScanParameter p{};
    ResetScanner(&p);
    p.Mode = 2;
    p.BitDepth = 8;
    p.XResolution = p.YResolution = 300;
    p.Width = 300;
    p.Height = 30;
    return p;
}

class ScannerSections : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ResetDriverState();
        platform::SetSectionPerDevice(true);
        platform::UseVirtualClock(true);
        platform::NowMicros();
        a_ = std::make_unique<test::SimulatedScanner>();
        b_ = std::make_unique<test::SimulatedScanner>();
        a_->Sim().LoadTestChart();
        b_->Sim().LoadTestChart();
    }
    void TearDown() override {
        StopScan();
        CloseScannerDevice();
        {
            platform::ClockIdleScope idle;
            a_.reset();
            b_.reset();
        }
        platform::RemoveSharedSection(sizeof(SharedState));
        platform::SetSectionPerDevice(false);
        platform::UseVirtualClock(false);
    }
    std::unique_ptr<test::SimulatedScanner> a_, b_;
};

TEST_F(ScannerSections, OneProcessKeepsEachScannersStateApart) {
    ASSERT_EQ(FindScannerEx(a_->Path().c_str()), 1);
    SharedState* section_a = &Shared();
    ASSERT_EQ(InitializeScanner(), 1) << Process().LastError.load();
    EXPECT_EQ(section_a->InitializationCount.load(), 1);

    ASSERT_EQ(FindScannerEx(b_->Path().c_str()), 1);
    SharedState& section_b = Shared();
    EXPECT_NE(&section_b, section_a);
    // Nothing of scanner A: not initialised, no register written, no guard or scan counted.
    EXPECT_EQ(section_b.InitializationCount.load(), 0);
    EXPECT_EQ(section_b.FeatureWord.load(), 0u);
    EXPECT_EQ(section_b.AttachCount.load(), 1);
    ASSERT_EQ(InitializeScanner(), 1) << Process().LastError.load();
    EXPECT_EQ(section_b.InitializationCount.load(), 1);
    const ScanParameter p = SmallScan();
    EXPECT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
    // An open scan belongs to its scanner: no other scanner is opened under it.
    EXPECT_EQ(FindScannerEx(a_->Path().c_str()), 0);
    EXPECT_EQ(Process().LastError.exchange(0), ErrBusy);
    EXPECT_EQ(&Shared(), &section_b);
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(FindScannerEx(a_->Path().c_str()), 1);
    EXPECT_EQ(Shared().AttachCount.load(), 1);  // A's section, with this process alone in it
}

TEST_F(ScannerSections, AnotherProcessOnOneScannerKeepsTheGuardNotOnTheOther) {
    // Another process has a scan open on scanner A.
    Probe other({SECTION_PROBE, test::SectionTag(), "open-scan", a_->Path()});
    ASSERT_EQ(other.Line(), "ready");

    // Scanner B is not blocked by it.
    ASSERT_EQ(FindScannerEx(b_->Path().c_str()), 1);
    ASSERT_EQ(InitializeScanner(), 1) << Process().LastError.load();
    ScanParameter p = SmallScan();
    EXPECT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
    EXPECT_EQ(StopScan(), 1);
    {
        Probe on_b({SECTION_PROBE, test::SectionTag(), "try-guard", b_->Path()});
        EXPECT_EQ(on_b.Line(), "guard=0");
    }

    // Scanner A keeps its guard: the open scan refuses this process and a third one.
    ASSERT_EQ(FindScannerEx(a_->Path().c_str()), 1);
    const uint64_t sent = a_->Sim().TransactionCount();
    EXPECT_EQ(InitializeScanner(), 0);
    EXPECT_EQ(Process().LastError.exchange(0), ErrBusy);
    EXPECT_EQ(SetScanParameter(&p), 0);
    EXPECT_EQ(Process().LastError.exchange(0), ErrBusy);
    EXPECT_EQ(a_->Trace().Since(sent).size(), 0u) << "nothing is sent";
    {
        Probe on_a({SECTION_PROBE, test::SectionTag(), "try-guard", a_->Path()});
        EXPECT_EQ(on_a.Line(), "guard=150");
    }
    EXPECT_EQ(other.Finish(), 0);
    EXPECT_EQ(InitializeScanner(), 1) << Process().LastError.load();
}

// A shared-memory object at a scanner's section name that others could reach (another user's,
// or open to others: /dev/shm can be written by anyone) is never taken: its contents stay as they
// are, the scanner still opens, and its section is a file in this user's private directory,
// never the section of the scanner the process used before (whose other users would get this
// scanner's chip state and guard).
TEST_F(ScannerSections, APlantedSectionIsNeverTakenNorIsAnotherScannersUsed) {
    // Another process keeps scanner A's section, marked as initialised 7 times.
    Probe holder_a({SECTION_PROBE, test::SectionTag(), "mark-and-hold", a_->Path()});
    ASSERT_EQ(holder_a.Line(), "ready");
    const std::string planted = platform::SharedSectionName(
        sizeof(SharedState), platform::DeviceSectionKey(b_->Path().c_str()));
    const std::string fallback = platform::PrivateStateDirectory() + planted;
    shm_unlink(planted.c_str());  // B's name is free for the plants
    struct Plant {
        const char* name;
        mode_t mode;
        uid_t owner;
    };
    for (const Plant& p :
         {Plant{"open to others", 0666, geteuid()}, Plant{"another user's", 0600, geteuid() + 1}}) {
        SCOPED_TRACE(p.name);
        ASSERT_EQ(FindScannerEx(a_->Path().c_str()), 1);
        int fd = shm_open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << planted;
        ASSERT_EQ(ftruncate(fd, sizeof(SharedState)), 0);
        const uint8_t mark = 0x5A;
        ASSERT_EQ(pwrite(fd, &mark, 1, 0), 1);
        ASSERT_EQ(fchmod(fd, p.mode), 0);
        if (p.owner != geteuid() && fchown(fd, p.owner, static_cast<gid_t>(-1)) != 0) {
            close(fd);
            shm_unlink(planted.c_str());
            continue;  // not root: only the first plant can be made
        }

        EXPECT_EQ(FindScannerEx(b_->Path().c_str()), 1) << "the scanner does not open";
        struct stat st {};
        EXPECT_EQ(stat(fallback.c_str(), &st), 0) << "B's section is not " << fallback;
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        uint8_t seen = 0;
        EXPECT_EQ(pread(fd, &seen, 1, 0), 1);
        EXPECT_EQ(seen, mark) << "the planted object was taken";
        EXPECT_EQ(InitializeScanner(), 1) << Process().LastError.load();
        EXPECT_EQ(Shared().InitializationCount.load(), 1);
        Probe report_a({SECTION_PROBE, test::SectionTag(), "report", a_->Path()});
        EXPECT_EQ(report_a.Line(), "attach=2 store=165 init=7 busy=0")
            << "B's start-up counted in A's section";
        close(fd);
        shm_unlink(planted.c_str());
    }
    // B's section outlives its last process only while B is there: with B gone, the last
    // process out removes it.
    {
        platform::ClockIdleScope idle;
        b_.reset();
    }
    ASSERT_EQ(FindScannerEx(a_->Path().c_str()), 1);
    struct stat st {};
    EXPECT_NE(stat(fallback.c_str(), &st), 0) << "the last process out leaves " << fallback;
}

// Two scanners calibrated and scanned in turn: each has a calibration cache of its own (the
// first keeps today's file name) and each image matches its own scanner's ground truth, though
// scanner B's red light gives only 60 % of A's.
TEST_F(ScannerSections, EachScannerIsCorrectedWithItsOwnCalibration) {
    b_->Sim().InjectFault(ktsim::Fault::DimLight(0, 0.6));
    // No scanner has used the temporary directory yet (an earlier test of this process may).
    char dir[512];
    ASSERT_GT(platform::TempDirectory(dir, sizeof dir), 0u);
    unlink((std::string(dir) + "R415VA.owner").c_str());
    const ktsim::ScanArea area{600, 600, 1200, 600};
    auto scan = [&](test::SimulatedScanner& s, std::string& cache) {
        ASSERT_EQ(FindScannerEx(s.Path().c_str()), 1);
        ASSERT_EQ(InitializeScanner(), 1) << Process().LastError.load();
        char path[512] = {};
        ASSERT_EQ(GetCalibrationCacheFile(path, sizeof path), 1);
        cache = path;
        ScanParameter p = test::ScanRecord({.mode = 4,
                                            .xres = 150,
                                            .yres = 150,
                                            .left = uint16_t(area.left),
                                            .top = uint16_t(area.top),
                                            .width = uint16_t(area.width),
                                            .height = uint16_t(area.height)});
        ASSERT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
        DataStatus ds{};
        ASSERT_EQ(GetDataStatus(&ds), 1);
        ASSERT_EQ(StartScan(), 1) << Process().LastError.load();
        std::vector<uint8_t> image(ds.TotalBytes);
        EXPECT_EQ(ReadScan(0, image.data(), ds.TotalBytes), 1) << Process().LastError.load();
        EXPECT_EQ(StopScan(), 1);
        const ktsim::Image truth = s.Sim().GroundTruth(area, ktsim::ScanMode::Color, 150, 150);
        ASSERT_EQ(image.size(), truth.pixels.size());
        // Per channel, away from the edges: the mean level and the PSNR against the truth.
        constexpr int kMargin = 4;
        for (int c = 0; c < 3; ++c) {
            double got = 0, want = 0, squares = 0;
            int n = 0;
            for (int y = kMargin; y < truth.height - kMargin; ++y)
                for (int x = kMargin; x < truth.width - kMargin; ++x) {
                    const size_t at = (size_t(y) * truth.width + x) * 3 + c;
                    got += image[at];
                    want += truth.pixels[at];
                    squares += (image[at] - truth.pixels[at]) * (image[at] - truth.pixels[at]);
                    ++n;
                }
            const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(squares / n, 1e-9));
            EXPECT_NEAR(got / n, want / n, 3.0) << "channel " << c << " of " << s.Path();
            EXPECT_GE(psnr, 30.0) << "channel " << c << " of " << s.Path();
        }
    };
    std::string cache_a, cache_b, again_a, again_b;
    for (auto [scanner, cache] : {std::pair{a_.get(), &cache_a}, std::pair{b_.get(), &cache_b},
                                  std::pair{a_.get(), &again_a}, std::pair{b_.get(), &again_b}}) {
        SCOPED_TRACE(scanner->Path());
        scan(*scanner, *cache);
    }
    EXPECT_EQ(cache_a.substr(cache_a.find_last_of('/') + 1), KTSCAN_CACHE_FILE_NAME);
    EXPECT_NE(cache_b, cache_a);
    EXPECT_EQ(again_a, cache_a);
    EXPECT_EQ(again_b, cache_b);
    for (const std::string& c : {cache_a, cache_b}) unlink(c.c_str());
}

// The section of this process's mappings named in /proc/self/maps (shm objects and private
// files alike are named /ktscan-<uid>-...).
size_t MappedSections() {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("/ktscan-" + std::to_string(geteuid()) + "-") != std::string::npos) ++n;
    return n;
}

// A host that moves from scanner to scanner keeps only the section of the one in use mapped,
// and leaves no section of the scanners it left behind.
TEST(ScannerSectionMoves, TheSectionsLeftAreUnmappedAndRemoved) {
    test::ResetDriverState();
    platform::SetSectionPerDevice(true);
    const size_t before = MappedSections();
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(UseScannerSection(("usb:" + std::to_string(i + 1) + ":1").c_str()));
    EXPECT_LE(MappedSections(), before + 1) << "the sections left stay mapped (" << before << ")";
    ASSERT_TRUE(UseScannerSection(nullptr));  // back to the module's own section
    for (int i = 0; i < 49; ++i) {
        const std::string name = platform::SharedSectionName(
            sizeof(SharedState),
            platform::DeviceSectionKey(("usb:" + std::to_string(i + 1) + ":1").c_str()));
        EXPECT_NE(access(("/dev/shm" + name).c_str(), F_OK), 0) << name << " is left behind";
    }
    platform::RemoveSharedSection(sizeof(SharedState));
    platform::SetSectionPerDevice(false);
}

TEST(ScannerSectionKey, NamesOfOneNodeAreOneScanner) {
    test::SimulatedScanner a, b;
    const std::string link = test::TempPath("scanner-link");
    ASSERT_EQ(symlink(a.Path().c_str(), link.c_str()), 0);
    EXPECT_EQ(platform::DeviceSectionKey(link.c_str()),
              platform::DeviceSectionKey(a.Path().c_str()));
    EXPECT_NE(platform::DeviceSectionKey(a.Path().c_str()),
              platform::DeviceSectionKey(b.Path().c_str()));
    EXPECT_NE(platform::SharedSectionName(sizeof(SharedState),
                                          platform::DeviceSectionKey(a.Path().c_str())),
              platform::SharedSectionName(sizeof(SharedState)));
    unlink(link.c_str());
    // A character device (a scanner on a kernel driver's node) by its device number: a link
    // to the node is the same scanner, another node another.
    const std::string node_link = test::TempPath("node-link");
    ASSERT_EQ(symlink("/dev/null", node_link.c_str()), 0);
    EXPECT_EQ(platform::DeviceSectionKey(node_link.c_str()),
              platform::DeviceSectionKey("/dev/null"));
    EXPECT_NE(platform::DeviceSectionKey("/dev/zero"), platform::DeviceSectionKey("/dev/null"));
    EXPECT_NE(platform::DeviceSectionKey("/dev/null"), "name:/dev/null");
    unlink(node_link.c_str());
}

}  // namespace
}  // namespace kt
