/*
 * Runs the full calibration behind the exported DoCalibration call: the light and strip
 * calibration first, then one PrepareShading run for each row of CalibrationList.
 * PrepareCalibrationMode turns a row into plan fields and scan values, on which the calibration
 * pass builds its own register column. The light step leaves the strip offset in the control
 * state, where the passes read it to park the carriage. The plan is shared, so its resolution and
 * mode are saved before the run and put back afterwards, whatever the result.
 */
#include "calibration_run/do_calibration.h"

#include "api/busy_guard.h"
#include "api/export_result.h"
#include "calib/light_calibration.h"
#include "calibration_run/calibration_list.h"
#include "calibration_run/prepare_shading.h"
#include "control/carriage.h"
#include "control/control_state.h"
#include "control/power_up.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/files.h"
#include "setup/scan_plan.h"
#include "shading/cache_file.h"
#include "shading/shading_state.h"

namespace kt {
namespace {

// One register with its scan value for each resolution. The 16-bit periods take two rows, high
// byte first: 0x03E3 = 995 at 300 dpi and 0x07C6 = 1990 at 600 dpi.
struct ModeValue {
    uint8_t reg;
    uint8_t at300;
    uint8_t at600;
};

// Scan values that depend on the row's resolution.
constexpr ModeValue kResolutionValues[] = {
    {reg::ScanMode, 0x1A, 0x18},        {reg::StepPeriodHigh, 0x03, 0x07},
    {reg::StepPeriodLow, 0xE3, 0xC6},   {reg::MovePeriodHigh, 0x03, 0x07},
    {reg::MovePeriodLow, 0xE3, 0xC6},   {reg::MoveDistanceHigh, 0x00, 0x00},
    {reg::MoveDistanceLow, 0x80, 0x80}, {reg::BufferLimit, 0x8F, 0x8C},
    {reg::ScanEnable, 0x01, 0x01},      {reg::PhaseHigh, 0x2E, 0x1E},
    {reg::PhaseLow, 0x7A, 0xC6},
};

// Scan values common to both resolutions: the full sensor window (pixels 75 to 5179), line
// period 5306, the idle light windows and zero front-end offsets.
constexpr uint8_t kFixedValues[][2] = {
    {reg::SensorStartHigh, 0x00}, {reg::SensorStartLow, 0x4B},  {reg::LinePeriodHigh, 0x14},
    {reg::LinePeriodLow, 0xBA},   {reg::WindowStartHigh, 0x00}, {reg::WindowStartLow, 0x4B},
    {reg::WindowEndHigh, 0x14},   {reg::WindowEndLow, 0x3B},    {reg::PixelProcessing, 0x20},
    {reg::MotorSetting, 0x28},    {reg::MotorLevel, 0x1F},
};

// On-high, on-low, off-high and off-low byte of one channel's window: on at 0x03FF, off at 0x0001.
constexpr uint8_t kLightWindow[4] = {0x03, 0xFF, 0x00, 0x01};

Result CalibrationSteps(ScanSetupState& setup, const ScanSetupProcess& local,
                        ControlScanState& control, ShadingProcess& shading) {
    ScanPlan& plan = setup.plan;
    if (Result r = SetIdleBits(kIdleClear)) return r;
    if (Result r = LoadRegs20And21()) return r;
    (void)platform::DeleteFile(shading.CacheFilePath);  // a missing file is fine
    if (Result r = ReturnHome()) return r;
    if (Result r = WaitMotorIdle()) return r;
    for (uint8_t reg : {reg::MotorSetting, reg::MoveDistanceHigh, reg::MoveDistanceLow})
        if (Result r = WriteReg(reg, 0x00)) return r;
    // Must come before the rows, since each real pass parks by the strip offset found here.
    if (Result r = CalibrateLightAndStrip(plan, control)) return r;
    if (Result r = ReturnHome()) return r;
    if (Result r = WaitMotorIdle()) return r;
    // Stays set across all rows and is cleared only after the last one succeeds, so an early
    // return leaves it set.
    shading.ForceRecalibration = true;
    setup.request.ResampleVertical = 0;
    for (const CalibrationRow& row : CalibrationList) {
        // The mode goes in first because PrepareCalibrationMode reads it to choose the channel and
        // light values.
        plan.ChipMode = row.mode;
        PrepareCalibrationMode(plan, row.resolution, row.clock);
        Result r = PrepareShading(setup, local, control, shading);
        // Releases the row's tables before the result is checked, so a failed row gives them up
        // too.
        ReleaseShadingTables();
        if (r != Ok) return r;
    }
    if (Result r = LoadRegs20And21()) return r;
    shading.ForceRecalibration = false;
    plan.ChipMode = kChipColour;
    return SetIdleBits(kIdleSet);
}

}  // namespace

// Changes only the plan and the stored scan column; no register is written here. ChipMode must
// already be set.
void PrepareCalibrationMode(ScanPlan& plan, uint16_t resolution, uint8_t setting) {
    plan.SingleChannelIndex = 2;
    // Every resolution below 600 takes the 300-dpi column.
    bool high = resolution >= 600;
    SetScanValue(reg::MoveDivider, setting);
    for (const ModeValue& v : kResolutionValues) SetScanValue(v.reg, high ? v.at600 : v.at300);
    plan.ChipXResolution = resolution;
    for (const auto& v : kFixedValues) SetScanValue(v[0], v[1]);
    bool colour = plan.ChipMode == kChipColour;
    SetScanValue(reg::ChannelMode, colour ? 0x15 : 0x14);
    SetScanValue(reg::LightSelect, colour ? 0x02 : 0x03);
    // Repeats the four bytes for three channels: i = 6 is channel 1, byte 2, the high byte of its
    // off time.
    for (uint8_t i = 0; i < 12; ++i)
        SetScanValue(static_cast<uint8_t>(reg::LightWindowBase + i), kLightWindow[i % 4]);
    for (uint8_t i = 0; i < 3; ++i)
        SetScanValue(static_cast<uint8_t>(reg::FrontEndOffsetBase + i), 0);
    uint8_t gain = LocalControl().ModelVariant == kVariantA ? (high ? 0x01 : 0x06) : 0x34;
    for (uint8_t i = 0; i < 3; ++i)
        SetScanValue(static_cast<uint8_t>(reg::FrontEndGainBase + i), gain);
}

}  // namespace kt

// The three arguments are ignored. The guard is held until return, and if it cannot be taken its
// status is reported before any state is touched.
KTSCAN_API int32_t DoCalibration(uint8_t, uint8_t, uint8_t) {
    kt::GuardHold guard = kt::TakeCalibrationGuard();
    if (!guard.Held()) return kt::Report(guard.Status());
    kt::ScanPlan& plan = kt::SharedSetup().plan;
    const uint16_t saved_resolution = plan.ChipXResolution;
    const uint16_t saved_mode = plan.ChipMode;
    kt::Result r = kt::CalibrationSteps(kt::SharedSetup(), kt::LocalSetup(), kt::SharedControl(),
                                        kt::Shading());
    if (r != kt::Ok) {
        // The file is left deleted and ForceRecalibration set: later scans of this process
        // measure until a full calibration succeeds. A capture the failing step left running
        // is stopped (the carriage stays where it is), or the next call's first motor wait
        // would time out on it.
        kt::ReleaseShadingTables();
        (void)kt::platform::DeleteFile(kt::CachePath());
        (void)kt::StopOperation();
    }
    // Restored after success and failure alike, because the rows overwrite both fields.
    // SingleChannelIndex is not saved and keeps the 2 set for the rows.
    plan.ChipXResolution = saved_resolution;
    plan.ChipMode = saved_mode;
    return kt::Report(r);
}
