// Each scanner has a section of its own: two scanners, used by one process or by two, share
// no chip state and never block each other, while the processes using one scanner share its
// guard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "link/usb_link.h"
#include "platform/shared_section.h"
#include "platform/temp_dir.h"
#include "probe_process.h"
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
