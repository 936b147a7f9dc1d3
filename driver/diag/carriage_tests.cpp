// The carriage tests of TestScanner: an endless run away from home and back, a power-up with
// one such run, and one fast run. They program the move registers directly.
#include "calib/light_calibration.h"
#include "control/carriage.h"
#include "control/lamps.h"
#include "control/motor_level.h"
#include "control/power_up.h"
#include "diag/carriage_test_steps.h"
#include "diag/scanner_test.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"
#include "setup/scan_plan.h"

namespace kt {
namespace {

constexpr uint8_t kColourLights = 0x02;  // register 0x29

// The test period of the carriage tests, and the fast cycle's 1.4 times faster one (203).
uint16_t TestPeriod() { return MovePeriod(1, kTestDivider); }
uint16_t FastCyclePeriod() { return static_cast<uint16_t>(TestPeriod() * 10 / 14); }

// A watched wait where a broken echo is a failure of the test.
Result WaitWatched(uint8_t mask, LinkWatch& watch) {
    if (Result r = WaitCommandClear(mask, &watch)) return r;
    return watch.broken ? ErrIo : Ok;
}
Result CheckHomeWatched(LinkWatch& watch) {
    if (Result r = CheckHome(&watch)) return r;
    return watch.broken ? ErrIo : Ok;
}

// The common end of the single cycles: distance cleared, idle bits set, motor at rest.
Result FinishCycle() {
    if (Result r = WriteReg(reg::MoveDistanceHigh, 0x00)) return r;
    if (Result r = WriteReg(reg::MoveDistanceLow, 0x00)) return r;
    if (Result r = SetIdleBits(kIdleSet)) return r;
    if (Result r = WriteReg(reg::MotorLevel, kRestingMotorLevel)) return r;
    platform::SleepMs(100);
    return Ok;
}

}  // namespace

Result CarriageEnduranceTest() {
    if (Result r = PrepareTestMove(TestPeriod(), true)) return r;
    if (Result r = WriteReg(reg::MotorLevel, kLevelAway)) return r;
    if (Result r = WriteReg(reg::ScanFlags, kTestScanFlags)) return r;
    if (Result r = CheckHome(nullptr)) return r;
    LinkWatch watch;
    for (;;) {
        if (Result r = WriteReg(reg::LightSelect, kColourLights)) return r;
        platform::SleepMs(400);
        if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
        if (Result r = WriteReg(reg::MotorLevel, kLevelAway)) return r;
        platform::SleepMs(200);
        if (Result r = WriteReg(reg::Command, cmd::MoveDistance)) return r;
        if (Result r = WaitCommandClear(bits::MoveOrScan, &watch)) return r;
        if (watch.broken) return Ok;  // the echo stopped: the only successful end

        if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
        if (Result r = WriteReg(reg::LightSelect, 0x00)) return r;
        platform::SleepMs(50);
        if (Result r = WriteReg(reg::ScanFlags, kTestScanFlags)) return r;
        if (Result r = WriteReg(reg::MotorLevel, kLevelHomeRun)) return r;
        platform::SleepMs(1000);
        if (Result r = WriteReg(reg::Command, cmd::MoveHome)) return r;
        if (Result r = WaitCommandClear(bits::MoveOrScan, &watch)) return r;
        if (watch.broken) return Ok;
        platform::SleepMs(1000);
    }
}

Result PowerUpCycleTest(ScanSetupState& setup, ControlScanState& control) {
    if (Result r = PowerUpSequence()) return r;
    // The reset clears the scan state the revision flag lives in; the chip is the same one.
    const uint32_t revision = setup.ChipRevisionFlag;
    ResetScanState();
    setup.ChipRevisionFlag = revision;
    if (Result r = CalibrateLightAndStrip(setup.plan, control)) return r;
    if (Result r = MarkChipInitialized()) return r;
    if (Result r = SetLampsIdle()) return r;

    if (Result r = PrepareTestMove(TestPeriod(), true)) return r;
    if (Result r = WriteReg(reg::LightSelect, kColourLights)) return r;
    if (Result r = WriteReg(reg::ScanFlags, kTestScanFlags)) return r;
    if (Result r = SetMotorLevel(kLevelKeyHoming)) return r;
    LinkWatch watch;
    if (Result r = CheckHomeWatched(watch)) return r;

    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    if (Result r = WriteReg(reg::MotorLevel, kLevelAway)) return r;
    platform::SleepMs(200);
    if (Result r = WriteReg(reg::Command, cmd::MoveDistance)) return r;
    if (Result r = WaitWatched(bits::MoveOrScan, watch)) return r;

    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    if (Result r = SetLampsIdle()) return r;
    platform::SleepMs(10);
    if (Result r = WriteReg(reg::ScanFlags, kTestScanFlags)) return r;
    if (Result r = WriteReg(reg::MotorLevel, kLevelHomeRun)) return r;
    platform::SleepMs(200);
    if (Result r = WriteReg(reg::Command, cmd::MoveHome)) return r;
    if (Result r = WaitCommandClear(bits::MoveOrScan, nullptr)) return r;
    return FinishCycle();
}

Result FastCycleTest() {
    if (Result r = SetLampsIdle()) return r;
    if (Result r = PrepareTestMove(FastCyclePeriod(), false)) return r;
    if (Result r = SetMotorLevel(kLevelKeyFast)) return r;
    LinkWatch watch;
    if (Result r = CheckHomeWatched(watch)) return r;

    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    if (Result r = WriteReg(reg::MotorLevel, kLevelAway)) return r;
    if (Result r = WriteReg(reg::Command, cmd::MoveDistance)) return r;
    if (Result r = WaitWatched(bits::MoveOrScan, watch)) return r;

    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    if (Result r = WriteReg(reg::MotorLevel, kLevelHomeRun)) return r;
    platform::SleepMs(200);
    if (Result r = WriteReg(reg::Command, cmd::MoveHome)) return r;
    if (Result r = WaitCommandClear(bits::MoveOrScan, nullptr)) return r;
    return FinishCycle();
}

}  // namespace kt
