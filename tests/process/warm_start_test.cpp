// A scanner's state outlives its last process: a new process on a scanner an earlier process
// initialised skips the power-up (no light calibration, no register table), while a scanner
// that was power-cycled, re-plugged or had a register changed by another program in between
// gets the full initialisation. Each process runs on the virtual clock against the virtual
// scanner this test serves, and every image is the same as the first one, which matches the
// ground truth.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "driver_env.h"
#include "link/register_map.h"
#include "platform/clock.h"
#include "platform/shared_section.h"
#include "probe_process.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"
#include "warm_start_window.h"

namespace kt {
namespace {

// What a new process did on the scanner.
struct Start {
    bool initialized = false, scanned = false;
    size_t init_captures = 0;  // light calibration at the white strip: the full path
    size_t init_table_writes = 0;
    std::vector<uint8_t> image;
};

class WarmStart : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ResetDriverState();
        platform::UseVirtualClock(true);
        platform::NowMicros();
        dir_ = test::TempPath("warm-start");
        mkdir(dir_.c_str(), 0700);
        Plug();
        section_ = platform::SharedSectionName(
            sizeof(SharedState), platform::DeviceSectionKey(scanner_->Path().c_str()));
        RemoveScannerSection();
    }
    void TearDown() override {
        {
            platform::ClockIdleScope idle;
            scanner_.reset();
        }
        RemoveScannerSection();
        std::system(("rm -rf '" + dir_ + "'").c_str());
        platform::UseVirtualClock(false);
    }
    // A scanner plugged in at the test's socket: a chip that has just been powered.
    void Plug() {
        {
            platform::ClockIdleScope idle;
            scanner_.reset();
        }
        scanner_ = std::make_unique<test::SimulatedScanner>();
        scanner_->Sim().LoadTestChart();
    }
    void RemoveScannerSection() {
        shm_unlink(section_.c_str());
        shm_unlink((section_ + ".gate").c_str());
    }
    // Another program writes `value` to register `reg` over a connection of its own.
    void WriteRegisterFromOutside(uint8_t reg, uint8_t value) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, scanner_->Path().c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const uint8_t packet[] = {0x00, reg, 0x00, 0x01, value};
        EXPECT_EQ(send(fd, packet, sizeof packet, MSG_NOSIGNAL), ssize_t{sizeof packet});
        const uint64_t from = scanner_->Sim().TransactionCount();
        {
            platform::ClockIdleScope idle;
            while (scanner_->Sim().TransactionCount() == from) usleep(1000);
        }
        close(fd);
    }
    // One new process: initialises, then scans the window once this side has looked at the
    // trace of the initialisation.
    Start NewProcess() {
        Start s;
        const std::string image = dir_ + "/image.raw";
        unlink(image.c_str());
        setenv("TMPDIR", dir_.c_str(), 1);  // the calibration cache of every process here
        const uint64_t from = scanner_->Sim().TransactionCount();
        Probe probe({WARM_START_PROBE, test::SectionTag(), scanner_->Path(), image});
        std::string line;
        {
            platform::ClockIdleScope idle;
            line = probe.Line();
        }
        unsetenv("TMPDIR");
        s.initialized = line == "initialized 1 0";
        EXPECT_TRUE(s.initialized) << line;
        const ktsim::TraceView init = scanner_->Trace().Since(from);
        for (uint8_t v : init.WritesTo(reg::Command)) s.init_captures += v == cmd::Capture;
        s.init_table_writes = init.WritesTo(reg::TimingA).size();
        probe.Send("go");
        {
            platform::ClockIdleScope idle;
            line = probe.Line();
            EXPECT_EQ(probe.Finish(), 0);
        }
        s.scanned = line == "scanned 1 0";
        EXPECT_TRUE(s.scanned) << line;
        std::ifstream f(image, std::ios::binary);
        s.image.assign(std::istreambuf_iterator<char>(f), {});
        return s;
    }
    double PsnrToGroundTruth(const std::vector<uint8_t>& got) {
        const auto& w = test::kWarmStartWindow;
        const ktsim::Image truth =
            scanner_->Sim().GroundTruth({w.left, w.top, w.width, w.height}, ktsim::ScanMode::Color,
                                        test::kWarmStartDpi, test::kWarmStartDpi);
        const size_t size = size_t(truth.width) * truth.height * truth.channels;
        if (got.size() != size) return 0;
        double sum = 0;
        size_t n = 0;
        for (int y = 4; y < truth.height - 4; ++y)
            for (int x = 4; x < truth.width - 4; ++x)
                for (int c = 0; c < truth.channels; ++c) {
                    const double d =
                        double(got[(size_t(y) * truth.width + x) * truth.channels + c]) -
                        truth.At(x, y, c);
                    sum += d * d;
                    ++n;
                }
        return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
    }

    std::string dir_;
    std::string section_;  // the scanner's section, which outlives the processes
    std::unique_ptr<test::SimulatedScanner> scanner_;
};

TEST_F(WarmStart, ANewProcessSkipsThePowerUpUnlessTheScannerChangedMeanwhile) {
    const Start cold = NewProcess();
    ASSERT_TRUE(cold.scanned);
    EXPECT_GT(cold.init_captures, 0u);
    EXPECT_GT(cold.init_table_writes, 0u);
    EXPECT_GE(PsnrToGroundTruth(cold.image), 30.0);

    struct Case {
        const char* what;
        std::function<void()> in_between;  // after the last process has exited
        bool full;                         // the full power-up path runs
    };
    const Case cases[] = {
        {"nothing happened", [] {}, false},
        {"power-cycled", [this] { scanner_->Sim().PowerCycle(); }, true},
        {"the warm scanner again", [] {}, false},
        {"a front-end gain changed by another program",
         [this] { WriteRegisterFromOutside(reg::FrontEndGainBase, 0x01); }, true},
        {"re-plugged", [this] { Plug(); }, true},
        {"the warm scanner once more", [] {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.in_between();
        const Start s = NewProcess();
        ASSERT_TRUE(s.scanned);
        EXPECT_EQ(s.init_captures > 0, c.full) << s.init_captures << " captures";
        EXPECT_EQ(s.init_table_writes > 0, c.full) << s.init_table_writes << " table writes";
        EXPECT_EQ(s.image, cold.image) << "the image differs from the first process's";
    }
}

}  // namespace
}  // namespace kt
