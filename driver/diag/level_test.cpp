// The level test: dark level at home, white level on the reference strip. Every register it
// may change is read first and written back at the end, whether the test passed or not.
#include <array>

#include "base/last_error.h"
#include "control/capture.h"
#include "control/carriage.h"
#include "control/control_state.h"
#include "control/power_up.h"
#include "diag/scanner_test.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "setup/scan_plan.h"

namespace kt {
namespace {

constexpr uint8_t kFirstSaved = 0x03;
constexpr uint8_t kLastSaved = 0x5E;
constexpr uint16_t kStripMargin = 48;  // past the strip's first bright line, 1/1200 inch

// The command register and the registers the table verify skips are never written back.
constexpr bool IsSaved(uint8_t r) { return r != reg::Command && !SkippedByVerify(r); }

struct SavedRegisters {
    std::array<uint8_t, kLastSaved + 1> value{};
};

Result SaveRegisters(SavedRegisters& s) {
    for (uint8_t r = kFirstSaved; r <= kLastSaved; ++r)
        if (IsSaved(r))
            if (Result e = ReadReg(r, s.value[r])) return e;
    return Ok;
}

// In ascending order; the first failing write ends the walk.
Result RestoreRegisters(const SavedRegisters& s) {
    for (uint8_t r = kFirstSaved; r <= kLastSaved; ++r)
        if (IsSaved(r))
            if (Result e = WriteReg(r, s.value[r])) return e;
    return Ok;
}

Result GoHome() {
    if (Result r = ReturnHome()) return r;
    return WaitMotorIdle();
}

Result RunLevels(const ControlScanState& control) {
    if (Result r = SetIdleBits(kIdleClear)) return r;
    if (Result r = GoHome()) return r;
    for (uint8_t r : {reg::MotorSetting, reg::MoveDistanceHigh, reg::MoveDistanceLow})
        if (Result e = WriteReg(r, 0x00)) return e;
    if (Result r = DarkLevelTest()) return r;
    if (Result r = GoHome()) return r;
    const uint16_t strip = static_cast<uint16_t>(control.StripOffset + kStripMargin);
    if (Result r = MoveCarriage(strip, 0)) return r;
    if (Result r = WaitMotorIdleAlt()) return r;
    if (Result r = WhiteLevelTest()) return r;
    return GoHome();
}

}  // namespace

Result LevelTest(ScanPlan& plan, const ControlScanState& control) {
    SavedRegisters saved;
    if (Result r = SaveRegisters(saved)) return r;  // nothing changed yet
    const uint16_t x_resolution = plan.ChipXResolution;
    const uint16_t chip_mode = plan.ChipMode;

    const Result result = RunLevels(control);
    const Result restored = RestoreRegisters(saved);
    plan.ChipXResolution = x_resolution;
    plan.ChipMode = chip_mode;
    if (result) {
        LastErrorCode().store(result);
        return result;
    }
    return restored;
}

}  // namespace kt
