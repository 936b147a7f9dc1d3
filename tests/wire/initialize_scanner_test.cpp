// InitializeScanner and the power-up light calibration on the virtual scanner: which path runs,
// what it leaves, and how each failure leaves the scanner.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "calib/exposure_calibration.h"
#include "control/carriage.h"
#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "sim/model_constants.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

using ktsim::Fault;

constexpr uint8_t kIdleWindow[12] = {0x3F, 0xFF, 0x00, 0x01, 0x3F, 0xFF,
                                     0x00, 0x01, 0x3F, 0xFF, 0x00, 0x01};
// The first register writes of the first initialisation's table (registers 0x03 to 0x08).
const std::vector<ktsim::RegWrite> kFirstTableStart = {
    {0x03, 0x00}, {0x04, 0x00}, {0x05, 0x00}, {0x06, 0x00}, {0x08, 0x0A}};

class InitializeScannerTest : public test::VirtualScannerTest {
  protected:
    void SetUp() override { test::VirtualScannerTest::SetUp(); }
    uint32_t LastError() { return Process().LastError.load(); }
    uint16_t Count() { return Shared().InitializationCount.load(); }
    bool Marker() { return Sim().Register(reg::ChipMarker) & bits::ChipMarker; }
    // Every register of the light windows holds the idle value.
    void ExpectLampsIdle() {
        for (uint8_t i = 0; i < 12; ++i)
            EXPECT_EQ(Sim().Register(static_cast<uint8_t>(reg::LightWindowBase + i)),
                      kIdleWindow[i])
                << "register " << std::hex << 0x2C + i;
    }
    bool CarriageHome() {
        uint8_t s = 0;
        EXPECT_EQ(ReadReg(reg::Status, s), Ok);
        return s & bits::HomeSensor;
    }
    // Where the strip begins on the virtual scanner, in 1/1200 inch from where a homing run at
    // the slow move period leaves the carriage (the start of the strip search).
    int64_t StripFromParkedPosition() {
        EXPECT_EQ(FindHome(), Ok);
        return (ktsim::model::kStripStart - Sim().CarriagePosition()) / ktsim::model::kStepsPerUnit;
    }
    bool WroteCapture(const ktsim::TraceView& t) {
        for (uint8_t v : t.WritesTo(reg::Command))
            if (v == cmd::Capture) return true;
        return false;
    }
    void ExpectFailure(uint32_t code) {
        const int64_t live = platform::LiveAllocations();
        EXPECT_EQ(InitializeScanner(), 0);
        EXPECT_EQ(LastError(), code);
        EXPECT_EQ(Count(), 0);
        EXPECT_FALSE(Marker());
        ExpectLampsIdle();
        EXPECT_EQ(platform::LiveAllocations(), live);
        EXPECT_STREQ(Shading().CacheFilePath, "");
    }
};

TEST_F(InitializeScannerTest, ColdStartRunsTheFullPath) {
    ASSERT_EQ(InitializeScanner(), 1) << LastError();
    const auto t = Trace();
    // The register table of step 2 (0x0B is 0x15 in variant A), the high registers cleared
    // except the chip marker, which only gets its bit set.
    EXPECT_TRUE(t.FindWrites(kFirstTableStart));
    EXPECT_EQ(t.WritesTo(0x0B).front(), 0x15);
    for (unsigned r = reg::HighFirst; r <= reg::HighLast; ++r) {
        if (r == reg::ChipMarker) continue;
        const auto w = t.WritesTo(static_cast<uint8_t>(r));
        ASSERT_FALSE(w.empty()) << std::hex << r;
        EXPECT_EQ(w.front(), 0) << std::hex << r;
    }
    for (uint8_t v : t.WritesTo(reg::ChipMarker)) EXPECT_TRUE(v & bits::ChipMarker);
    EXPECT_TRUE(WroteCapture(t));
    EXPECT_EQ(Count(), 1);
    EXPECT_TRUE(Marker());
    ExpectLampsIdle();
    EXPECT_EQ(Sim().Register(reg::ScanMode) & bits::IdleBits, bits::IdleBits);
    EXPECT_TRUE(CarriageHome());
    const std::string path = Shading().CacheFilePath;
    ASSERT_GE(path.size(), 10u);
    EXPECT_EQ(path.substr(path.size() - 10), "R415VA.shd");
    // The light calibration and the strip: within one 300-dpi line (4 units) of the model's.
    const ControlScanState& c = Shared().scan.control;
    EXPECT_NEAR(c.StripOffset, StripFromParkedPosition(), 4);
    EXPECT_EQ(c.ScanOriginOffset, c.StripOffset);
    EXPECT_GE(GreenLevel(), 245);
    EXPECT_LE(GreenLevel(), 250);
}

TEST_F(InitializeScannerTest, WarmStartOnlySendsTheCarriageHome) {
    ASSERT_EQ(InitializeScanner(), 1) << LastError();
    const uint64_t from = Sim().TransactionCount();
    ASSERT_EQ(InitializeScanner(), 1) << LastError();
    const auto t = Trace().Since(from);
    EXPECT_TRUE(t.WritesTo(0x0B).empty());  // no table writes
    EXPECT_TRUE(t.WritesTo(0x61).empty());
    EXPECT_FALSE(WroteCapture(t));  // no calibration
    EXPECT_TRUE(t.WritesTo(reg::LightWindowBase).empty());
    EXPECT_EQ(Count(), 1);
    EXPECT_TRUE(CarriageHome());
}

TEST_F(InitializeScannerTest, AfterAPowerCycleTheFullPathRunsWithoutTheFirstTable) {
    ASSERT_EQ(InitializeScanner(), 1) << LastError();
    Sim().PowerCycle();
    ASSERT_FALSE(Marker());
    const uint64_t from = Sim().TransactionCount();
    ASSERT_EQ(InitializeScanner(), 1) << LastError();
    const auto t = Trace().Since(from);
    EXPECT_FALSE(t.FindWrites(kFirstTableStart));  // no first table, no high registers cleared
    EXPECT_TRUE(t.WritesTo(0x61).empty());
    EXPECT_FALSE(t.WritesTo(0x0B).empty());  // the power-up sequence's table
    EXPECT_TRUE(WroteCapture(t));
    EXPECT_EQ(Count(), 2);
    EXPECT_TRUE(Marker());
}

TEST_F(InitializeScannerTest, RegisterReadBackFailure) {
    Sim().InjectFault(Fault::WrongRegister(reg::LinePeriodLow, 0x01));
    ExpectFailure(ErrRegisterVerify);
}

TEST_F(InitializeScannerTest, DarkLampFailsTheLightCalibrationAndRestores0x45) {
    Sim().InjectFault(Fault::DarkLamp(-1));
    const uint8_t before = 0x13;  // register 0x45 of the register table
    ExpectFailure(ErrExposureCalibration);
    const auto w = Trace().WritesTo(reg::CaptureControl);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), before);
    EXPECT_EQ(Sim().Register(reg::CaptureControl), before);
}

TEST_F(InitializeScannerTest, UnevenLightFailsTheLightCalibration) {
    // Half the sensor sees nothing: the line minimum stays below 35 % of the level.
    std::vector<int> dead;
    for (int p = 0; p < 2600; ++p) dead.push_back(p);
    Sim().InjectFault(Fault::DeadPixels(dead));
    ExpectFailure(ErrExposureCalibration);
}

TEST_F(InitializeScannerTest, CarriageThatNeverReachesHome) {
    Sim().InjectFault(Fault::HomeNeverReached());
    ExpectFailure(ErrMotorTimeout);
}

TEST_F(InitializeScannerTest, StripNotFoundWhenTheLightsFailAfterTheLightCalibration) {
    // A first run finds the transaction that sets the strip search's buffer limit (188), after
    // the light calibration. The same run on a fresh scanner and driver repeats it exactly, and
    // there the lights go dark from that transaction on.
    ASSERT_EQ(InitializeScanner(), 1) << LastError();
    const auto first = Trace();
    uint64_t at = 0;
    for (size_t i = 0; i < first.size(); ++i)
        if (first[i].direction == ktsim::Direction::Write && first[i].address == reg::BufferLimit &&
            first[i].bytes.size() == 1 && first[i].bytes[0] == 188)
            at = first[i].index;
    ASSERT_NE(at, 0u);
    TearDown();
    SetUp();
    Sim().InjectFault(Fault::DarkLamp(-1, at));
    ExpectFailure(ErrStripNotFound);
    const auto t = Trace();
    EXPECT_EQ(t.WritesTo(reg::BufferLimit).back(), 188);  // the search ran and found nothing
    EXPECT_TRUE(CarriageHome());
}

// No cache path fits (nothing written past the buffer, no cut-off name): the scanner still comes
// up, its scans calibrating in memory (unusable_cache_test.cpp scans so).
TEST_F(InitializeScannerTest, TooLongTemporaryDirectoryLeavesTheCacheUnused) {
    const char* old = getenv("TMPDIR");
    const std::string saved = old ? old : "";
    setenv("TMPDIR", (std::string("/") + std::string(252, 'd')).c_str(), 1);
    EXPECT_EQ(InitializeScanner(), 1) << LastError();
    EXPECT_EQ(Count(), 1);
    EXPECT_STREQ(Shading().CacheFilePath, "");
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

}  // namespace
}  // namespace kt

namespace kt {
namespace {

// A motor failure (the carriage never reached home, then the fault cleared) leaves the chip's
// motor state untrusted: the next InitializeScanner, in this or another process, takes the full
// path (power-up and light calibration) instead of only sending the carriage home. Both waiting
// primitives' failures count.
TEST_F(InitializeScannerTest, AfterAMotorFailureTheNextInitializationIsFull) {
    ASSERT_EQ(InitializeScanner(), 1) << LastError();
    ASSERT_EQ(Count(), 1);
    Sim().InjectFault(Fault::HomeNeverReached());
    EXPECT_EQ(InitializeScanner(), 0);
    EXPECT_EQ(LastError(), ErrMotorTimeout);
    Sim().ClearFaults();
    const uint64_t from = Sim().TransactionCount();
    ASSERT_EQ(InitializeScanner(), 1) << LastError();
    const auto t = Trace().Since(from);
    EXPECT_TRUE(WroteCapture(t)) << "the light calibration ran again";
    EXPECT_EQ(Count(), 1);
    EXPECT_TRUE(Marker());
    EXPECT_TRUE(CarriageHome());
    // And the quick path again once the full one succeeded.
    const uint64_t next = Sim().TransactionCount();
    ASSERT_EQ(InitializeScanner(), 1) << LastError();
    EXPECT_FALSE(WroteCapture(Trace().Since(next)));
}

}  // namespace
}  // namespace kt
