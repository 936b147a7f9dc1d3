// TestScanner: the service entry that runs one fixed test routine chosen by its number. It
// raises BusyCount without any check, so it runs even while another call holds the guard.
#include "diag/scanner_test.h"
#include "api/busy_guard.h"
#include "api/export_result.h"
#include "base/last_error.h"
#include "control/lamps.h"
#include "control/motor_level.h"
#include "diag/self_check.h"
#include "ktscan/ktscan.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"

namespace kt {
namespace {

constexpr uint8_t kDefaultLampSelector = 2;
constexpr uint32_t kChipTestSettleMs = 30;

// A failed carriage test leaves the motor at its resting level (that write's result is not
// reported over the test's code).
int32_t ReportCarriageTest(Result r) {
    if (r == Ok) return 1;
    LastErrorCode().store(r);
    (void)WriteReg(reg::MotorLevel, kRestingMotorLevel);
    return 0;
}

int32_t LightTest(uint8_t option) {
    switch (option & 0x0F) {
        case 0:
            return Report(SetLampsIdle());
        case 1: {
            const uint8_t selector = option >> 4;
            return LampOnEx(selector ? selector : kDefaultLampSelector, 0);
        }
        default:
            LastErrorCode().store(ErrBadParameter);
            return 1;
    }
}

// Each write is followed by 30 ms for the chip to take it.
Result WriteSettled(uint8_t r, uint8_t v) {
    if (Result e = WriteReg(r, v)) return e;
    platform::SleepMs(kChipTestSettleMs);
    return Ok;
}

Result StartChipTest() {
    if (Result r = WriteSettled(reg::MotorLevel, 0x01)) return r;
    if (Result r = WriteSettled(reg::ScanMode, 0xC0)) return r;
    if (Result r = WriteSettled(reg::LightSelect, 0x00)) return r;
    return WriteSettled(reg::Command, cmd::TestOperation);
}

int32_t RunTest(uint8_t test, uint8_t option, ScanSetupState& setup, ControlScanState& control) {
    switch (test) {
        case kTestCarriageEndurance:
            return ReportCarriageTest(CarriageEnduranceTest());
        case kTestLights:
            return LightTest(option);
        case kTestSelfAndPowerUp:
            if (!Report(RunSelfCheck().code)) return 0;
            return ReportCarriageTest(PowerUpCycleTest(setup, control));
        case kTestLevels:
            return Report(LevelTest(setup.plan, control));
        case kTestFastCycle:
            return Report(FastCycleTest());
        case kTestStartChipTest:
            return Report(StartChipTest());
        case kTestStopChip:
            return Report(WriteSettled(reg::Command, cmd::Stop));
        default:
            // An unknown test does nothing; the call still succeeds.
            LastErrorCode().store(ErrBadParameter);
            return 1;
    }
}

}  // namespace
}  // namespace kt

KTSCAN_API int32_t TestScanner(uint8_t test, uint8_t option, uint8_t, uint8_t) {
    kt::GuardHold guard = kt::TakeGuardUnchecked();
    return kt::RunTest(test, option, kt::SharedSetup(), kt::SharedControl());
}
