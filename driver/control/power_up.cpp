/*
 * Takes the chip from unknown contents to a verified register table, idle lamps, a homed carriage
 * and identity tone tables. PowerUpSequence runs these steps in order and returns the first error,
 * so the carriage moves only once the table has read back correctly. The table comes from the
 * process's model variant, and the divider stored in the register set here is the one MoveCarriage
 * programs later.
 */
#include "control/power_up.h"

#include <array>

#include "base/last_error.h"
#include "base/startup_phase.h"
#include "control/carriage.h"
#include "control/lamps.h"
#include "control/motor_level.h"
#include "control/register_table.h"
#include "link/chip_memory.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"
#include "platform/memory.h"

namespace kt {
namespace {

constexpr uint8_t kVerifyFirst = reg::MoveDivider;  // 0x08
constexpr uint8_t kVerifyLast = 0x5E;

}  // namespace

Result WriteVerifyRegisters() {
    const RegisterTable& table = CurrentRegisterTable();
    for (unsigned r = kVerifyFirst; r <= kVerifyLast; ++r)
        if (!SkippedByVerify(static_cast<uint8_t>(r)))
            if (Result e = WriteReg(static_cast<uint8_t>(r), table[r])) return e;
    // A second pass after all writes, so a register disturbed by a later write is caught too.
    for (unsigned r = kVerifyFirst; r <= kVerifyLast; ++r) {
        if (SkippedByVerify(static_cast<uint8_t>(r))) continue;
        uint8_t v = 0;
        if (Result e = ReadReg(static_cast<uint8_t>(r), v)) return e;
        if (v != table[r]) return ErrRegisterVerify;
    }
    return Ok;
}

// From 13 down to 10, entry j = 8 is 13 + (-24 / 16) = 12, since the division drops the fraction
// towards zero.
void ExpandCurve(std::span<const uint8_t, 256> curve, std::span<uint8_t, 4096> table) {
    for (int i = 0; i < 255; ++i) {
        int diff = curve[i + 1] - curve[i];
        for (int j = 0; j < 16; ++j)
            table[i * 16 + j] = static_cast<uint8_t>(curve[i] + diff * j / 16);  // truncates to 0
    }
    // Point 255 has no successor to interpolate towards, so the last 16 entries stay flat.
    for (int k = 4080; k < 4096; ++k) table[k] = curve[255];
}

// Neighbouring points differ by 1 and j / 16 is 0, so entry i becomes i >> 4, as in
// FillIdentityGamma.
Result LoadIdentityGammaVerified() {
    std::array<uint8_t, 256> curve;
    for (int i = 0; i < 256; ++i) curve[i] = static_cast<uint8_t>(i);
    platform::Buffer ramp = platform::AllocateArray<uint8_t>(kGammaBankSize);
    if (!ramp) return ErrNoMemory;
    std::span<uint8_t, 4096> table(ramp.get(), kGammaBankSize);
    ExpandCurve(curve, table);
    for (uint8_t bank = 0; bank < 3; ++bank)
        if (Result r = WriteGammaMemory(bank, ramp.get(), kGammaBankSize, 0)) return r;
    for (uint8_t bank = 0; bank < 3; ++bank)
        if (Result r = VerifyGammaMemory(bank, ramp.get())) return r;
    return Ok;
}

Result PowerUpSequence() {
    LastErrorCode().store(0);
    if (Result r = WriteVerifyRegisters()) return r;
    if (Result r = WriteReg(reg::SetupDone, kSetupDoneValue)) return r;
    if (Result r = SetLampsIdle()) return r;
    // The lookup gives null while the register set is unbuilt; the homing below uses the constant
    // and does not depend on it.
    if (RegisterSetEntry* e = FindRegisterSetEntry(reg::MoveDivider))
        e->scan_value = kPowerUpDivider;

    SetStartupPhase(kPhaseHoming);
    // A fast move home first, then the slow homing onto the sensor edge.
    if (Result r = SetMovePeriod(MovePeriod(1, kPowerUpDivider))) return r;
    if (Result r = SetMotorLevel(kLevelKeyFast)) return r;
    // ReturnHome only starts the move, so the wait must follow before period and level change.
    if (Result r = ReturnHome()) return r;
    if (Result r = WaitMotorIdle()) return r;
    if (Result r = SetMovePeriod(MovePeriod(0, kPowerUpDivider))) return r;
    if (Result r = SetMotorLevel(kLevelKeyResting)) return r;
    platform::SleepMs(10);
    if (Result r = FindHome()) return r;
    platform::SleepMs(10);
    // FindHome ends just off the sensor, so this brings the carriage back onto it.
    if (Result r = ReturnHome()) return r;
    if (Result r = WaitMotorIdle()) return r;
    platform::SleepMs(10);
    return LoadIdentityGammaVerified();
}

Result LoadRegs20And21() {
    const RegisterTable& table = CurrentRegisterTable();
    if (Result r = WriteReg(reg::LinePeriodHigh, table[reg::LinePeriodHigh])) return r;
    return WriteReg(reg::LinePeriodLow, table[reg::LinePeriodLow]);
}

}  // namespace kt
