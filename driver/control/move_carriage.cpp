/*
 * Performs one relative carriage move: ten chip registers are saved and replaced, the distance
 * command is started and waited out, and the saved values go back. A stop with up to 10 ms to
 * settle comes before the move and again before the restore, so neither begins while an earlier
 * operation is still winding down.
 */
#include <array>

#include "control/carriage.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"

namespace kt {
namespace {

constexpr uint8_t kFastLevel = 0x33;
constexpr uint8_t kSlowLevel = 0x1F;

// The registers a move replaces, in the order they are saved, written and restored.
constexpr std::array<uint8_t, 10> kMoveRegisters = {
    reg::MoveDivider,   reg::StepPeriodHigh,   reg::StepPeriodLow,   reg::MovePeriodHigh,
    reg::MovePeriodLow, reg::MoveDistanceHigh, reg::MoveDistanceLow, reg::BufferLimit,
    reg::ScanEnable,    reg::MotorSetting};

}  // namespace

Result MoveCarriage(uint16_t steps, uint8_t fast) {
    uint8_t d = 0;
    // With divider 10 the period becomes 1140 * 48 / (12 * 16) = 285 for a fast move and 500 for a
    // slow one.
    if (Result r = ReadReg(reg::MoveDivider, d)) return r;
    // The period follows the divider the chip holds now, before the list replaces it.
    const uint16_t period = MovePeriod(fast == 1 ? 1 : 0, d);
    // An unbuilt register set has no scan value for 0x08: keep the chip's divider then.
    const RegisterSetEntry* divider = FindRegisterSetEntry(reg::MoveDivider);
    // Paired by index with kMoveRegisters, so both lists must change together. 300 steps, a
    // quarter inch, go out as 0x01 and 0x2C.
    const std::array<uint8_t, 10> values = {divider ? divider->scan_value : d,
                                            0x3F,
                                            0xFF,
                                            static_cast<uint8_t>(period >> 8),
                                            static_cast<uint8_t>(period),
                                            static_cast<uint8_t>(steps >> 8),
                                            static_cast<uint8_t>(steps),
                                            4,
                                            2,
                                            0};
    std::array<uint8_t, 10> saved{};
    for (size_t i = 0; i < kMoveRegisters.size(); ++i) {
        if (Result r = ReadReg(kMoveRegisters[i], saved[i])) return r;
        if (Result r = WriteReg(kMoveRegisters[i], values[i])) return r;
    }
    const uint8_t level = fast == 1 ? kFastLevel : kSlowLevel;
    if (Result r = WriteReg(reg::MotorLevel, level)) return r;
    if (Result r = StopOperation()) return r;
    if (Result r = WriteReg(reg::MotorControl, bits::MotorMove)) return r;
    if (Result r = WriteReg(reg::Command, cmd::MoveDistance)) return r;
    // MotorControl stays raised for the first 50 ms only; the move itself runs on after it drops
    // to 0.
    platform::SleepMs(50);
    if (Result r = WriteReg(reg::MotorControl, 0x00)) return r;
    if (Result r = WaitMotorIdleAlt()) return r;
    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    AwaitStopped(kStopSettleMs);
    if (Result r = WriteReg(reg::MotorControl, bits::MotorMove)) return r;
    if (Result r = WriteReg(reg::MotorLevel, level)) return r;
    // MotorLevel and MotorControl are not in the list: they keep `level` and MotorMove after the
    // return.
    for (size_t i = 0; i < kMoveRegisters.size(); ++i)
        if (Result r = WriteReg(kMoveRegisters[i], saved[i])) return r;
    return Ok;
}

}  // namespace kt
