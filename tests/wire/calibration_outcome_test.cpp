// What the calibration algorithms achieve on the virtual scanner, for every calibrated setting:
// the darkest lamp-off sample after the offset search, and the brightest strip pixel after the
// exposure search.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "calib/exposure_calibration.h"
#include "calib/light_calibration.h"
#include "calib/offset_calibration.h"
#include "calibration_run/calibration_pass.h"
#include "calibration_run/prepare_shading.h"
#include "control/capture.h"
#include "control/carriage.h"
#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/memory.h"
#include "shading/shading_capture.h"
#include "shading/shading_state.h"
#include "shading/shading_upload.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

struct Setting {
    uint16_t resolution;
    uint16_t mode;
    uint8_t clock;
};
// The settings the driver keeps calibrations for.
constexpr Setting kSettings[] = {{300, 2, 22}, {300, 4, 10}, {300, 2, 10},
                                 {300, 4, 6},  {600, 2, 10}, {600, 4, 10}};

class CalibrationOutcome : public test::VirtualScannerTest {
  protected:
    void SetUp() override {
        test::VirtualScannerTest::SetUp();
        ASSERT_EQ(InitializeScanner(), 1) << Process().LastError.load();
        // A cache file of this test's own.
        cache_ = test::TempPath("R415VA.shd");
        std::snprintf(Shading().CacheFilePath, sizeof Shading().CacheFilePath, "%s",
                      cache_.c_str());
    }
    void TearDown() override {
        ReleaseShadingTables();
        unlink(cache_.c_str());
        test::VirtualScannerTest::TearDown();
    }
    // Back home at the slow move period of the setting's clock.
    void GoHome(const Setting& s) {
        ASSERT_EQ(SetMovePeriod(MovePeriod(0, s.clock)), Ok);
        ASSERT_EQ(ReturnHome(), Ok);
        ASSERT_EQ(WaitMotorIdle(), Ok);
    }
    std::string cache_;
    // The scan values a calibration of `s` starts from.
    void Select(const Setting& s) {
        ScanPlan& plan = Shared().scan.setup.plan;
        plan.ChipMode = s.mode;
        plan.ChipXResolution = s.resolution;
        plan.SingleChannelIndex = 2;
        const bool colour = s.mode == kChipColour;
        SetScanValue(reg::MoveDivider, s.clock);
        SetScanValue(reg::ScanMode, s.resolution == 600 ? 0x18 : 0x1A);
        SetScanValue(reg::LinePeriodHigh, 0x14);
        SetScanValue(reg::LinePeriodLow, 0xBA);
        SetScanValue(reg::ChannelMode, colour ? 0x15 : 0x14);
        SetScanValue(reg::LightSelect, colour ? 0x02 : 0x03);
        SetScanValue(reg::PixelProcessing, 0x20);
    }
    // One more capture of `lines` lines with the chip as the calibration left it.
    std::vector<uint8_t> Capture(uint32_t line_bytes, uint32_t lines) {
        std::vector<uint8_t> b(size_t{line_bytes} * lines);
        uint8_t fill = 0;
        EXPECT_EQ(DrainImageData(fill), Ok);
        EXPECT_EQ(StopOperation(), Ok);
        EXPECT_EQ(WriteReg(reg::Command, cmd::Capture), Ok);
        EXPECT_EQ(ReadImageData(b.data(), static_cast<uint32_t>(b.size())), Ok);
        EXPECT_EQ(WriteReg(reg::Command, cmd::Stop), Ok);
        return b;
    }
};

TEST_F(CalibrationOutcome, OffsetsAndExposureConvergeForEverySetting) {
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(testing::Message()
                     << s.resolution << " dpi, mode " << s.mode << ", clock " << int(s.clock));
        Select(s);
        const bool colour = s.mode == kChipColour;
        const uint32_t line = colour ? kColourCalibrationLineBytes : kSingleCalibrationLineBytes;
        ASSERT_EQ(FindHome(), Ok);
        // As the calibration pass does: the carriage stands still for the lamp-off lines.
        uint8_t control = 0;
        ASSERT_EQ(ReadReg(reg::CaptureControl, control), Ok);
        ASSERT_EQ(WriteReg(reg::CaptureControl, control & ~0x10), Ok);
        ASSERT_EQ(PrepareDarkCapture(Shared().scan.setup.plan, Shared().scan.control), Ok);
        ASSERT_EQ(CalibrateOffset(Shared().scan.setup.plan), Ok);
        const auto dark = Capture(line, 1);
        ASSERT_EQ(WriteReg(reg::CaptureControl, control), Ok);
        for (uint32_t c = 0; c < (colour ? 3u : 1u); ++c) {
            const uint8_t* p = dark.data() + c * kCalibrationPlaneBytes;
            const uint8_t m = *std::min_element(p, p + kCalibrationSamples);
            EXPECT_GE(m, 2) << "channel " << c;
            EXPECT_LE(m, 3) << "channel " << c;
        }
        ASSERT_EQ(PrepareWhiteCapture(Shared().scan.setup.plan, Shared().scan.control), Ok);
        ASSERT_EQ(MoveCarriage(Shared().scan.control.StripOffset + kStripParkDistance, 0), Ok);
        ASSERT_EQ(CalibrateExposure(Shared().scan.setup.plan), Ok);
        const auto white = Capture(line, 8);
        for (uint32_t c = 0; c < (colour ? 3u : 1u); ++c) {
            uint32_t sum = 0;
            for (uint32_t l = 0; l < 8; ++l) {
                const uint8_t* p = white.data() + l * line + c * kCalibrationPlaneBytes;
                sum += *std::max_element(p, p + kCalibrationSamples);
            }
            EXPECT_GE(sum / 8, 245u) << "channel " << c;
            EXPECT_LE(sum / 8, 250u) << "channel " << c;
        }
        GoHome(s);
    }
}

// The power-up variant, as the power-up light calibration runs it (parked on the strip, full
// line, 300 dpi colour): its first line, the one it judges, has every channel's brightest pixel
// in the band.
TEST_F(CalibrationOutcome, PowerUpExposureBringsEveryChannelIntoTheBand) {
    ScanPlan& plan = Shared().scan.setup.plan;
    ASSERT_EQ(FindHome(), Ok);
    plan.ChipMode = kChipColour;
    ASSERT_EQ(SetFullLineWindow(), Ok);
    uint8_t divider = 0;
    ASSERT_EQ(ReadReg(reg::MoveDivider, divider), Ok);
    ASSERT_EQ(SetMovePeriod(MovePeriod(0, divider)), Ok);
    ASSERT_EQ(MoveCarriage(180, 0), Ok);
    plan.ChipXResolution = 300;
    ASSERT_EQ(WriteReg(reg::BufferLimit, 0x80), Ok);
    ASSERT_EQ(CalibrateExposurePowerUp(), Ok);
    const auto first = Capture(kColourCalibrationLineBytes, 1);
    for (uint32_t c = 0; c < 3; ++c) {
        const uint8_t* p = first.data() + c * kCalibrationPlaneBytes;
        const uint8_t m = *std::max_element(p, p + kCalibrationSamples);
        EXPECT_GE(m, 245) << "channel " << c;
        EXPECT_LE(m, 250) << "channel " << c;
    }
    ASSERT_EQ(ReturnHome(), Ok);
    ASSERT_EQ(WaitMotorIdle(), Ok);
}

// With the shading tables of a full calibration pass loaded, the strip comes back flat: dark
// subtraction and white gains undo the sensor's per-pixel dark level, sensitivity and light
// fall-off. The lights are run at half their calibrated exposure so that the corrected strip
// stays below the chip's 14-bit ceiling (at full exposure it is clipped, and flat trivially).
TEST_F(CalibrationOutcome, ShadedStripIsFlatAt300And600Dpi) {
    constexpr Setting kFlat[] = {{300, 4, 10}, {600, 4, 10}, {300, 2, 10}, {600, 2, 10}};
    constexpr uint32_t kLines = 8;
    for (const Setting& s : kFlat) {
        SCOPED_TRACE(testing::Message() << s.resolution << " dpi, mode " << s.mode);
        Select(s);
        const bool colour = s.mode == kChipColour;
        const uint32_t P = s.resolution * 5104u / 600u;
        const uint32_t planes = colour ? 3 : 1;
        const uint32_t plane_bytes = 2 * P + 2;
        Shading().ForceRecalibration = true;
        ASSERT_EQ(
            PrepareShading(Shared().scan.setup, LocalSetup(), Shared().scan.control, Shading()),
            Ok);
        ASSERT_EQ(UploadShadingTables(Shared().scan.setup.plan, Shading()), Ok);
        ASSERT_EQ(PrepareWhiteCapture(Shared().scan.setup.plan, Shared().scan.control),
                  Ok);  // 16-bit samples at R, calibrated lights
        ASSERT_EQ(WriteReg(reg::BufferLimit, ShadingBufferLimit(2 * P * planes, false)), Ok);
        ASSERT_EQ(MoveCarriage(Shared().scan.control.StripOffset + kStripParkDistance, 0), Ok);
        for (uint8_t c = 0; c < 3; ++c) {
            const uint8_t base = static_cast<uint8_t>(reg::LightWindowBase + 4 * c);
            const uint16_t on = CalibrationValueOf(base) << 8 | CalibrationValueOf(base + 1);
            const uint16_t off = CalibrationValueOf(base + 2) << 8 | CalibrationValueOf(base + 3);
            if (off <= on) continue;  // a channel kept dark
            const uint16_t half = static_cast<uint16_t>(on + (off - on) / 2);
            ASSERT_EQ(WriteReg(static_cast<uint8_t>(base + 2), half >> 8), Ok);
            ASSERT_EQ(WriteReg(static_cast<uint8_t>(base + 3), half & 0xFF), Ok);
        }
        const auto b = Capture(plane_bytes * planes, kLines);
        for (uint32_t c = 0; c < planes; ++c) {
            std::vector<double> column(P, 0.0);
            for (uint32_t l = 0; l < kLines; ++l) {
                const uint8_t* p = b.data() + l * plane_bytes * planes + c * plane_bytes;
                for (uint32_t j = 0; j < P; ++j) column[j] += (p[2 * j] << 8 | p[2 * j + 1]);
            }
            double mean = 0;
            for (double& v : column) mean += (v /= kLines);
            mean /= P;
            EXPECT_GT(mean, 0.25 * 65535) << "channel " << c;  // lit, and not clipped
            EXPECT_LT(mean, 0.9 * 65535) << "channel " << c;
            const auto [lo, hi] = std::minmax_element(column.begin(), column.end());
            EXPECT_GE(*lo, 0.98 * mean) << "channel " << c << " column " << lo - column.begin();
            EXPECT_LE(*hi, 1.02 * mean) << "channel " << c << " column " << hi - column.begin();
        }
        ReleaseShadingTables();
        GoHome(s);
    }
}

// A calibration pass whose exposure search finds no light fails with 178, frees what it took,
// deletes the cache file and leaves bit 4 of register 0x45 cleared (only the power-up
// calibration puts it back on failure).
TEST_F(CalibrationOutcome, DarkLampFailsThePassAndLeaves0x45Cleared) {
    for (const Setting& s : {Setting{300, 4, 10}, Setting{300, 2, 10}}) {
        SCOPED_TRACE(testing::Message() << s.resolution << " dpi, mode " << s.mode);
        Select(s);
        Shading().ForceRecalibration = true;
        Sim().InjectFault(ktsim::Fault::DarkLamp(-1));
        const int64_t live = platform::LiveAllocations();
        const uint64_t from = Sim().TransactionCount();
        EXPECT_EQ(
            PrepareShading(Shared().scan.setup, LocalSetup(), Shared().scan.control, Shading()),
            ErrExposureCalibration);
        ReleaseShadingTables();
        EXPECT_EQ(platform::LiveAllocations(), live);
        EXPECT_NE(access(cache_.c_str(), F_OK), 0);
        const auto w = Trace().Since(from).WritesTo(reg::CaptureControl);
        ASSERT_GE(w.size(), 3u);  // cleared for the dark capture, restored, cleared for exposure
        EXPECT_EQ(w.back() & 0x10, 0);
        EXPECT_EQ(Sim().Register(reg::CaptureControl) & 0x10, 0);
        Sim().ClearFaults();
        ASSERT_EQ(WriteReg(reg::CaptureControl, w.front() | 0x10), Ok);
        GoHome(s);
    }
}

}  // namespace
}  // namespace kt
