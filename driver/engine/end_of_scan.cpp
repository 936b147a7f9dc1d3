// The device side of the end of a scan: stop, neutral scan registers, return speed, and the
// carriage sent home without waiting for it (the next scan's set-up checks that it arrived).
#include <atomic>

#include "control/carriage.h"
#include "control/lamps.h"
#include "control/motor_level.h"
#include "control/power_up.h"
#include "engine/engine_shared.h"
#include "engine/engine_state.h"
#include "engine/scan_engine.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"
#include "setup/scan_plan.h"

namespace kt {
namespace {

// The register, its table entry and both return periods below are all based on this one divider,
// so they stay in step when it changes.
constexpr uint8_t kNeutralDivider = 10;
constexpr uint8_t kNeutralLightSelect = 2;
constexpr uint8_t kNeutralChannelMode = 0x15;

// The device side of the end, whatever the scan's state says.
Result EndCapture() {
    // A nonzero Result ends the sequence at the step that failed, and the later steps are not
    // tried.
    if (Result r = WriteReg(reg::MotorControl, 0)) return r;
    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    // The flags are read first so that setting ScanProgrammed leaves the other bits as they were.
    uint8_t flags = 0;
    if (Result r = ReadReg(reg::ScanFlags, flags)) return r;
    if (Result r = WriteReg(reg::ScanFlags, flags | bits::ScanProgrammed)) return r;
    if (Result r = SetLampsIdle()) return r;
    if (Result r = SetMotorLevel(kLevelKeyFast)) return r;
    if (Result r = WriteReg(reg::LightSelect, kNeutralLightSelect)) return r;
    if (Result r = WriteReg(reg::ChannelMode, kNeutralChannelMode)) return r;
    // The table entry gets the same value as the register; when there is no entry, only the
    // register is written.
    if (RegisterSetEntry* e = FindRegisterSetEntry(reg::MoveDivider))
        e->scan_value = kNeutralDivider;
    if (Result r = WriteReg(reg::MoveDivider, kNeutralDivider)) return r;
    if (Result r = LoadRegs20And21()) return r;
    if (Result r = SetMovePeriod(MovePeriod(0, kNeutralDivider))) return r;
    if (Result r = WriteReg(reg::StepPeriodHigh, 0x10)) return r;
    if (Result r = WriteReg(reg::StepPeriodLow, 0x00)) return r;
    if (Result r = WriteReg(reg::PhaseHigh, 0x3F)) return r;
    if (Result r = WriteReg(reg::PhaseLow, 0x00)) return r;
    // The distance goes out as two bytes, high first: 0x000A, or 10, stands for at least 10 ms
    // before it is zeroed.
    if (Result r = WriteReg(reg::MoveDistanceHigh, 0x00)) return r;
    if (Result r = WriteReg(reg::MoveDistanceLow, 0x0A)) return r;
    platform::SleepMs(10);
    if (Result r = WriteReg(reg::MoveDistanceHigh, 0x00)) return r;
    if (Result r = WriteReg(reg::MoveDistanceLow, 0x00)) return r;
    // A scan that never delivered a line and started near the top returns slowly.
    uint8_t& nearTop = LocalSetup().NearTopStart;
    uint16_t period;
    // nearTop is a reference, so the slow return uses up the flag in the local setup; the other
    // branch leaves it alone.
    if (Engine().ReadScanCalls.load() == 0 && nearTop) {
        period = MovePeriod(0, kNeutralDivider);
        nearTop = 0;
    } else {
        period = MovePeriod(1, kNeutralDivider);
    }
    if (Result r = SetMovePeriod(period)) return r;
    ScanPlan& plan = SharedSetup().plan;
    plan.ReportedLineBytes = 0;
    plan.ReportedLines = 0;
    if (Result r = SetIdleBits(kIdleSet)) return r;
    platform::SleepMs(100);
    if (Result r = WriteReg(reg::MotorControl, bits::MotorMove)) return r;
    if (Result r = WriteReg(reg::Command, cmd::MoveHome)) return r;
    platform::SleepMs(50);
    if (Result r = WriteReg(reg::MotorControl, 0)) return r;
    // Cleared last: after a failure above, the word keeps its value, and if that is nonzero
    // EndCaptureLeftRunning runs the whole sequence again.
    std::atomic_ref<uint32_t>(SharedEngine().CaptureRunning).store(0);
    return Ok;
}

}  // namespace

// Only reads ScanFinished, so until that word is set elsewhere, each call repeats the device
// sequence.
Result EndOfScan() {
    if (std::atomic_ref<uint32_t>(SharedEngine().ScanFinished).load() != 0) return Ok;
    return EndCapture();
}

// Goes by CaptureRunning because ScanFinished is also set when the reader fails, which does not
// show that the device was stopped.
Result EndCaptureLeftRunning() {
    if (std::atomic_ref<uint32_t>(SharedEngine().CaptureRunning).load() == 0) return Ok;
    return EndCapture();
}

}  // namespace kt
