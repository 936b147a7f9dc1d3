/*
 * Measures one scan setting: offsets and dark shading with the lamps dark, then exposure and white
 * shading on the reference strip. Both preparations build the calibration column of the register
 * set, partly from the scan column, and then load it, so the scan values must be in place before a
 * pass starts. The dark preparation comes first, as the white one sets fewer entries and relies on
 * what earlier steps left in the others. Strip offset and sensor start come from the power-up
 * calibration through the control state.
 */
#include "calibration_run/calibration_pass.h"

#include "calib/exposure_calibration.h"
#include "calib/offset_calibration.h"
#include "control/capture.h"
#include "control/carriage.h"
#include "control/control_state.h"
#include "control/motor_level.h"
#include "control/register_table.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "setup/motor_timing.h"
#include "setup/scan_plan.h"
#include "shading/cache_layout.h"
#include "shading/shading_capture.h"
#include "shading/shading_state.h"

namespace kt {
namespace {

constexpr uint8_t kVariantBFrontEnd = 0x34;

bool Colour(const ScanPlan& plan) { return plan.ChipMode == kChipColour; }
bool LargeBlocks() { return ShadowOf(reg::PixelProcessing) & bits::LargeImageBlock; }

// Entries that both preparations take from the scan column, and the full-line pixel window.
void SetCommonValues(uint16_t sensor_start) {
    for (uint8_t r :
         {reg::MoveDivider, reg::SensorStartHigh, reg::SensorStartLow, reg::LinePeriodHigh,
          reg::LinePeriodLow, reg::StepPeriodHigh, reg::StepPeriodLow})
        KeepScanValue(r);
    SetCalibrationPair(reg::WindowStartHigh, sensor_start);
    SetCalibrationPair(reg::WindowEndHigh, static_cast<uint16_t>(sensor_start + kAreaWidth));
    SetCalibrationPair(reg::MovePeriodHigh, 0);
    SetCalibrationPair(reg::MoveDistanceHigh, 0);
    SetCalibrationValue(reg::ScanEnable, 0x01);
    SetCalibrationValue(reg::MotorSetting, 0x00);
    SetCalibrationPair(reg::PhaseHigh, 0);
}

// Multiplies before dividing, so nothing is lost early: 300-dpi colour with factor 1 gives 3 x
// kAreaWidth / 2, and 600-dpi colour with factor 4 gives 12 x kAreaWidth. Only the low 16 bits are
// kept, so the result must stay below 65536.
uint32_t ChipLineLength(const ScanPlan& plan, uint32_t factor) {
    const uint32_t r = plan.ChipXResolution;
    return static_cast<uint16_t>(r * (Colour(plan) ? 3 : 1) * kAreaWidth * factor / 600);
}

}  // namespace

// Counts whole 1024-byte units, rounded down. A length of 30000 gives 29 units, so 15 for small
// blocks (29 / 2 + 1) and 3 for large ones (29 / 8).
uint8_t CaptureBufferThreshold(uint32_t line_length, bool large_blocks) {
    const uint32_t u = line_length >> 10;
    return static_cast<uint8_t>(large_blocks ? u / 8 : u / 2 + 1);
}

Result PrepareDarkCapture(const ScanPlan& plan, const ControlScanState& control) {
    SetCommonValues(control.SensorStartPixel);
    // The OR keeps the scan value's other bits: 0x1A stays 0x1A here, while the white capture's
    // 0x38 turns it into 0x3A.
    SetCalibrationValue(reg::ScanMode, ScanValueOf(reg::ScanMode) | 0x18);
    KeepScanValue(reg::ChannelMode);
    KeepScanValue(reg::LightSelect);
    // Every light window idle: on at 0x3FFF, off at 1, so the lamps stay dark.
    for (uint8_t c = 0; c < 3; ++c) {
        // Each channel owns four registers, the on pair followed by the off pair, so channel 2
        // uses base + 8 and base + 10.
        SetCalibrationPair(static_cast<uint8_t>(reg::LightWindowBase + 4 * c), 0x3FFF);
        SetCalibrationPair(static_cast<uint8_t>(reg::LightWindowBase + 4 * c + 2), 0x0001);
    }
    const uint16_t r = plan.ChipXResolution;
    // PrepareCalibrationMode puts the same gain numbers in the scan column, so a change to one
    // belongs in the other.
    const uint8_t front_end = IsVariantA() ? (r >= 600 ? 0x01 : 0x06) : kVariantBFrontEnd;
    for (uint8_t c = 0; c < 3; ++c) {
        SetCalibrationValue(static_cast<uint8_t>(reg::FrontEndOffsetBase + c), 0x00);
        SetCalibrationValue(static_cast<uint8_t>(reg::FrontEndGainBase + c), front_end);
    }
    SetCalibrationValue(reg::PixelProcessing, 0x20);
    SetCalibrationValue(reg::BufferLimit,
                        CaptureBufferThreshold(ChipLineLength(plan, 1), LargeBlocks()));
    SetCalibrationValue(reg::MotorLevel, kRestingMotorLevel);
    return LoadCalibrationValues();
}

// Entries not set here keep their earlier calibration values, among them the offsets that
// CalibrateOffset stored in both columns. Loading the column therefore does not undo the offset
// search.
Result PrepareWhiteCapture(const ScanPlan& plan, const ControlScanState& control) {
    SetCommonValues(control.SensorStartPixel);
    SetCalibrationValue(reg::ScanMode, ScanValueOf(reg::ScanMode) | 0x38);
    // 16-bit samples: four times the bytes of the dark capture's 8-bit line length.
    SetCalibrationValue(reg::BufferLimit,
                        CaptureBufferThreshold(ChipLineLength(plan, 4), LargeBlocks()));
    return LoadCalibrationValues();
}

// A failed step returns at once and leaves the carriage where it is, which is why a pass begins by
// waiting for the motor and finding home.
Result RunCalibrationPass(const ScanSetupState& setup, const ControlScanState& control,
                          ShadingProcess& shading) {
    const ScanPlan& plan = setup.plan;
    if (Result r = WaitMotorIdle()) return r;
    if (Result r = SetMotorLevel(kLevelKeyResting)) return r;
    uint8_t d = 0;
    if (Result r = ReadReg(reg::MoveDivider, d)) return r;
    if (Result r = SetMovePeriod(MovePeriod(0, d))) return r;
    platform::SleepMs(10);
    if (Result r = FindHome()) return r;
    uint8_t kept45 = 0;
    if (Result r = ReadReg(reg::CaptureControl, kept45)) return r;
    kept45 |=
        bits::CaptureMotor;  // written back for the moving white pass, whatever a failure left
    // The motor bit stays clear through the offset search and the dark capture, until kept45 is
    // written back.
    if (Result r =
            WriteReg(reg::CaptureControl, kept45 & static_cast<uint8_t>(~bits::CaptureMotor)))
        return r;
    if (Result r = PrepareDarkCapture(plan, control)) return r;
    // Relies on the idle light windows just loaded, since the search expects lamp-off lines.
    if (Result r = CalibrateOffset(plan)) return r;

    const uint32_t p = cache::CalibrationPixels(shading.CalibrationResolution);
    // One word more than the pixel count for each channel, so colour needs 3 x (p + 1) words.
    const size_t words = (Colour(plan) ? 3 : 1) * (size_t{p} + 1);
    platform::Owned<uint16_t> line = platform::AllocateArray<uint16_t>(words);
    if (!line) return ErrNoMemory;
    // The dark and white captures share this buffer, which is freed when the function returns.
    const std::span<uint16_t> span(line.get(), words);
    if (Result r = CaptureDarkShading(plan, control, shading, span)) return r;
    if (Result r = WriteReg(reg::CaptureControl, kept45)) return r;
    if (Result r = PrepareWhiteCapture(plan, control)) return r;
    // With a strip offset of 48 the carriage parks at 96 steps from home. The 48 added steps equal
    // 12 calibration lines of 4 steps.
    const uint16_t park = static_cast<uint16_t>(control.StripOffset + kStripParkDistance);
    if (Result r = MoveCarriage(park, 0)) return r;
    if (Result r = WaitMotorIdleAlt()) return r;
    platform::SleepMs(10);
    // Runs with the carriage already on the strip, and before the white capture, which needs the
    // light windows it finds.
    if (Result r = CalibrateExposure(plan)) return r;
    if (Result r = CaptureWhiteShading(setup, control, shading, span)) return r;
    platform::SleepMs(10);
    if (Result r = ReturnHome()) return r;
    if (Result r = WaitMotorIdle()) return r;
    return WriteReg(reg::MotorLevel, kRestingMotorLevel);
}

}  // namespace kt
