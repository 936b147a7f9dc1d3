/*
 * Rewrites three timing registers from the current register table and brings the carriage onto the
 * home sensor. Both operations stop at the first failing register access and return its code.
 */
#include "control/device_preparation.h"

#include "base/last_error.h"
#include "control/carriage.h"
#include "control/power_up.h"
#include "control/register_table.h"
#include "link/register_map.h"
#include "link/registers.h"

namespace kt {

Result RestoreTimingRegisters() {
    LastErrorCode().store(0);
    const RegisterTable& table = CurrentRegisterTable();
    constexpr uint8_t kRegs[] = {reg::TimingB, reg::TimingC, reg::TimingD};
    for (uint8_t r : kRegs)
        if (Result e = WriteReg(r, table[r])) return e;
    // Read back only after all three writes; a mismatch returns before SetupDone is written.
    for (uint8_t r : kRegs) {
        uint8_t v = 0;
        if (Result e = ReadReg(r, v)) return e;
        if (v != table[r]) return ErrRegisterVerify;
    }
    return WriteReg(reg::SetupDone, kSetupDoneValue);
}

Result EnsureHome() {
    uint8_t s = 0;
    if (Result r = ReadReg(reg::Status, s)) return r;
    if (s & bits::HomeSensor) return Ok;
    uint8_t c = 0;
    if (Result r = ReadReg(reg::Command, c)) return r;
    // A homing move already under way is left to finish; any other command value, 0 included, gets
    // a stop first.
    if (c != cmd::MoveHome) {
        if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
        if (Result r = WriteReg(reg::Command, cmd::MoveHome)) return r;
    }
    if (Result r = WaitMotorIdle()) return r;
    // An idle chip does not prove arrival, and `s` still dates from before the move, so the sensor
    // is read again.
    if (Result r = ReadReg(reg::Status, s)) return r;
    return (s & bits::HomeSensor) ? Ok : ErrMotorTimeout;
}

}  // namespace kt
