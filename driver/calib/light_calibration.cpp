/*
 * Calibrates the exposure with the carriage parked on the white strip, then sends it home,
 * captures 50 lines as it leaves again and finds where the strip begins in them. The order
 * matters, because the strip search judges brightness by the green level the exposure calibration
 * leaves behind. The motor registers are set up again between the two phases.
 */
#include "calib/light_calibration.h"

#include "calib/exposure_calibration.h"
#include "control/capture.h"
#include "control/carriage.h"
#include "control/motor_level.h"
#include "control/register_table.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "setup/scan_plan.h"

namespace kt {
namespace {

constexpr uint8_t kLightBufferLimit = 0x80;
constexpr uint8_t kRestingBufferLimit = 0x8C;

// The period is computed from the divider the chip holds now, read back instead of taken from the
// register set, where SetScanValue changes only the stored column.
Result SlowMovePeriod(uint32_t settle_ms) {
    uint8_t d = 0;
    if (Result r = ReadReg(reg::MoveDivider, d)) return r;
    if (Result r = SetMovePeriod(MovePeriod(0, d))) return r;
    platform::SleepMs(settle_ms);
    return Ok;
}

// Captures the strip search lines while the chip moves the carriage away from home, then sends
// it back. A capture that fails is stopped, so the carriage does not run on towards the far end.
Result CaptureStripSearch(uint8_t* buffer) {
    if (Result r = WriteReg(reg::BufferLimit, kStripSearchBytes / kSmallImageBlock + 1)) return r;
    if (Result r = WriteReg(reg::MotorLevel, kRestingMotorLevel)) return r;
    if (Result r = StopOperation()) return r;
    if (Result r = WriteReg(reg::Command, cmd::Capture)) return r;
    if (Result r = ReadImageData(buffer, kStripSearchBytes)) {
        (void)WriteReg(reg::Command, cmd::Stop);
        // The caller gets the read's error; the result of the stop is dropped so that it cannot
        // hide the cause.
        return r;
    }
    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    platform::SleepMs(10);
    if (Result r = WriteReg(reg::MotorLevel, kRestingMotorLevel)) return r;
    if (Result r = WriteReg(reg::Command, cmd::MoveHome)) return r;
    return WaitMotorIdle();
}

}  // namespace

Result CalibrateLightAndStrip(ScanPlan& plan, ControlScanState& control) {
    const RegisterTable& table = CurrentRegisterTable();
    if (Result r = FindHome()) return r;
    plan.ChipMode = kChipColour;
    SetScanValue(reg::MoveDivider, table[reg::MoveDivider]);
    SetScanValue(reg::MovePeriodHigh, table[reg::MovePeriodHigh]);
    SetScanValue(reg::MovePeriodLow, table[reg::MovePeriodLow]);
    if (Result r = SetFullLineWindow()) return r;
    if (Result r = SlowMovePeriod(10)) return r;
    if (Result r = MoveCarriage(kStripParkSteps, 0)) return r;  // park on the strip
    plan.ChipXResolution = 300;
    plan.ChipMode = kChipColour;
    if (Result r = WriteReg(reg::BufferLimit, kLightBufferLimit)) return r;
    // On failure the carriage is still sent home from the strip, and the exposure error is
    // returned even if that move fails too.
    if (Result r = CalibrateExposurePowerUp()) {
        (void)ReturnHome();
        (void)WaitMotorIdle();
        return r;
    }
    platform::SleepMs(10);
    if (Result r = ReturnHome()) return r;
    if (Result r = WaitMotorIdle()) return r;
    const uint8_t motor[][2] = {{reg::StepPeriodHigh, table[reg::StepPeriodHigh]},
                                {reg::StepPeriodLow, table[reg::StepPeriodLow]},
                                {reg::MoveDistanceHigh, 0x00},
                                {reg::MoveDistanceLow, 0x00},
                                {reg::BufferLimit, table[reg::BufferLimit]},
                                {reg::ScanEnable, table[reg::ScanEnable]}};
    // Here r is a register address, so the write result is named e.
    for (const auto& [r, v] : motor)
        if (Result e = WriteReg(r, v)) return e;
    if (Result r = SlowMovePeriod(50)) return r;
    if (Result r = FindHome()) return r;
    platform::SleepMs(10);

    platform::Buffer lines = platform::AllocateArray<uint8_t>(kStripSearchBytes);
    if (!lines) return ErrNoMemory;
    if (Result r = CaptureStripSearch(lines.get())) return r;
    // Needs the green level of the exposure calibration above, from which the threshold is
    // derived.
    if (Result r = LocateReferenceStrip(control, lines.get(), kStripSearchLines)) return r;
    return WriteReg(reg::BufferLimit, kRestingBufferLimit);
}

}  // namespace kt
