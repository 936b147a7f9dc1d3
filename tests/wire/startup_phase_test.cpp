// GetStartupPhase while InitializeScanner and StartScan run: the phase in force at every message
// the virtual scanner receives, in order, for a freshly powered scanner, a warm one, a setting
// the cache lacks and one it holds; none once the call has returned.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "device_listener.h"
#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "scan_record.h"
#include "shading/shading_state.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

// Runs a start-up call against a virtual scanner and samples GetStartupPhase from the scanner's
// side of the link, once for every message that arrives. The handler appends to seen_ while the
// test's own call is still in progress, so mutex_ guards that list. PhasesOf clears the list,
// makes the call, waits for the listener to go idle and returns what was collected.
class StartupPhaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ResetDriverState();
        ResetShadingState();
        platform::UseVirtualClock(true);
        platform::NowMicros();
        scanner_ = std::make_unique<ktsim::VirtualScanner>(test::VirtualClockTime());
        scanner_->LoadTestChart();
        platform::VirtualCountDeviceMessages(true);
        listener_ = std::make_unique<test::DeviceListener>(test::CountingHandler(
            [this](const ktsim::HostMessage& msg, std::vector<uint8_t>& reply) {
                // If GetStartupPhase left the variable unwritten, 0xFF would land in seen_ and
                // break the comparison with the expected list.
                uint8_t phase = 0xFF;
                GetStartupPhase(&phase);
                {
                    std::lock_guard<std::mutex> l(mutex_);
                    // Only changes are stored: messages in phases A, A, B, A give A, B, A, so
                    // falling back to an earlier phase still shows up as an extra entry.
                    if (seen_.empty() || seen_.back() != phase) seen_.push_back(phase);
                }
                return scanner_->Handler()(msg, reply);
            }));
        ASSERT_TRUE(OpenScannerDevice(listener_->Path().c_str()));
        cache_ = test::TempPath("phase.shd");
    }
    void TearDown() override {
        CloseScannerDevice();
        {
            platform::ClockIdleScope idle;
            // The listener goes first because its handler uses scanner_, mutex_ and seen_.
            listener_.reset();
            scanner_.reset();
        }
        platform::VirtualCountDeviceMessages(false);
        unlink(cache_.c_str());
        ResetShadingState();
    }
    // The phases the scanner saw during `call` (each once per stretch), and none after it.
    std::vector<uint8_t> PhasesOf(int32_t (*call)()) {
        {
            // The lock must be released before call(), since the handler takes the same mutex for
            // each message and the call could not finish while it was held. Clearing drops phases
            // left from earlier traffic.
            std::lock_guard<std::mutex> l(mutex_);
            seen_.clear();
        }
        EXPECT_EQ(call(), 1) << Process().LastError.load();
        listener_->WaitIdle();
        uint8_t after = 0xFF;
        EXPECT_EQ(GetStartupPhase(&after), 1);
        EXPECT_EQ(after, kPhaseNone);
        std::lock_guard<std::mutex> l(mutex_);
        return seen_;
    }
    std::vector<uint8_t> StartOneScan() {
        ScanParameter p = test::ScanRecord({.xres = 300, .yres = 300, .width = 600, .height = 60});
        EXPECT_EQ(SetScanParameter(&p), 1);
        // Only StartScan is measured: messages from SetScanParameter are cleared at the start of
        // PhasesOf, and StopScan runs after the list is copied.
        std::vector<uint8_t> phases = PhasesOf(StartScan);
        EXPECT_EQ(StopScan(), 1);
        return phases;
    }
    void UseCache() {
        std::snprintf(Shading().CacheFilePath, sizeof Shading().CacheFilePath, "%s",
                      cache_.c_str());
    }

    std::unique_ptr<ktsim::VirtualScanner> scanner_;
    std::unique_ptr<test::DeviceListener> listener_;
    std::mutex mutex_;
    std::vector<uint8_t> seen_;
    std::string cache_;
};

using Phases = std::vector<uint8_t>;

// The steps depend on their order: the first initialization leaves the scanner warm for the
// second, and the first scan fills the cache that the second one hits.
TEST_F(StartupPhaseTest, EachStepOfTheStartUpIsNamedWhileItRuns) {
    EXPECT_EQ(PhasesOf(InitializeScanner),
              (Phases{kPhasePoweringUp, kPhaseHoming, kPhaseWarmingLights}))
        << "a freshly powered scanner";
    EXPECT_EQ(PhasesOf(InitializeScanner), (Phases{kPhasePoweringUp, kPhaseHoming}))
        << "a warm scanner";
    UseCache();
    EXPECT_EQ(StartOneScan(), (Phases{kPhaseCalibrating, kPhaseMovingToPage}))
        << "a setting the cache lacks";
    EXPECT_EQ(StartOneScan(), (Phases{kPhaseMovingToPage})) << "a setting in the cache";
}

TEST(StartupPhase, ANullPhaseIsRefused) {
    // Cleared first so that an error left by an earlier call cannot satisfy the check below.
    Process().LastError.store(0);
    EXPECT_EQ(GetStartupPhase(nullptr), 0);
    EXPECT_EQ(Process().LastError.load(), ErrBadParameter);
}

}  // namespace
}  // namespace kt
