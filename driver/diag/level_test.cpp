// The level test: dark level at home, white level on the reference strip. Every register it
// may change is read first and written back at the end, whether the test passed or not.
#include <array>

#include "state/shared_state.h"
#include "control/capture.h"
#include "control/carriage.h"
#include "diag/scanner_test.h"
#include "link/register_map.h"
#include "link/registers.h"

namespace kt {
namespace {

constexpr uint8_t kFirstSaved = 0x03;
constexpr uint8_t kLastSaved = 0x5E;
constexpr uint16_t kStripMargin = 48;  // past the strip's first bright line, 1/1200 inch

// The command register and the power-up bit registers are never written back.
constexpr bool IsSaved(uint8_t r) {
    return r != reg::Command && r != 0x28 && r != reg::PowerBits0 && r != reg::PowerBits1 &&
           r != reg::PowerBits2;
}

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

Result RunLevels() {
    if (Result r = SetIdleBits(kIdleClear)) return r;
    if (Result r = GoHome()) return r;
    for (uint8_t r : {reg::MotorSetting, reg::MoveDistanceHigh, reg::MoveDistanceLow})
        if (Result e = WriteReg(r, 0x00)) return e;
    if (Result r = DarkLevelTest()) return r;
    if (Result r = GoHome()) return r;
    const uint16_t strip = static_cast<uint16_t>(Shared().scan.control.StripOffset + kStripMargin);
    if (Result r = MoveCarriage(strip, 0)) return r;
    if (Result r = WaitMotorIdleAlt()) return r;
    if (Result r = WhiteLevelTest()) return r;
    return GoHome();
}

}  // namespace

Result LevelTest() {
    SavedRegisters saved;
    if (Result r = SaveRegisters(saved)) return r;  // nothing changed yet
    ScanPlan& plan = Shared().scan.setup.plan;
    const uint16_t x_resolution = plan.ChipXResolution;
    const uint16_t chip_mode = plan.ChipMode;

    const Result result = RunLevels();
    const Result restored = RestoreRegisters(saved);
    plan.ChipXResolution = x_resolution;
    plan.ChipMode = chip_mode;
    if (result) {
        Process().LastError.store(result);
        return result;
    }
    return restored;
}

}  // namespace kt
