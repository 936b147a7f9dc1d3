#include "control/carriage.h"

#include "control/motor_level.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"

namespace kt {
namespace {

// Between reads of the command register while waiting for the chip to go idle. Nothing moves
// on a late answer here (the operation ends by itself), so the wait spares the host and the
// bus; a few milliseconds are nothing against the moves it waits for.
constexpr uint32_t kIdlePollMs = 5;

// Between reads of the command register while a stopped operation winds down.
constexpr uint32_t kStopPollMs = 1;

Result WaitIdle(Result timeout_code) {
    uint32_t start = platform::TickCount();
    uint32_t now = start;
    uint8_t v = 0;
    while (now - start < kMotorWaitMs) {
        if (Result r = ReadReg(reg::Command, v)) return r;
        if (v == 0) break;
        platform::SleepMs(kIdlePollMs);
        now = platform::TickCount();
    }
    return (v & bits::MoveOrScan) ? timeout_code : Ok;
}

// Starts a move with register 0x51 raised for the first 50 ms.
Result StartMove(uint8_t command) {
    if (Result r = WriteReg(reg::MotorControl, bits::MotorMove)) return r;
    if (Result r = WriteReg(reg::Command, command)) return r;
    platform::SleepMs(50);
    return WriteReg(reg::MotorControl, 0x00);
}

}  // namespace

void AwaitStopped(uint32_t bound_ms) {
    const uint32_t start = platform::TickCount();
    for (;;) {
        uint8_t v = 0;
        if (ReadReg(reg::Command, v) != Ok) {
            // No answer to judge by: the whole wait, as a chip that never said.
            const uint32_t spent = platform::TickCount() - start;
            if (spent < bound_ms) platform::SleepMs(bound_ms - spent);
            return;
        }
        if (v == 0 || platform::TickCount() - start >= bound_ms) return;
        platform::SleepMs(kStopPollMs);
    }
}

Result StopOperation() {
    Result r = WriteReg(reg::Command, cmd::Stop);
    if (r == Ok) AwaitStopped(kStopSettleMs);
    return r;
}

Result WaitMotorIdle() { return WaitIdle(ErrMotorTimeout); }

Result WaitMotorIdleAlt() { return WaitIdle(ErrMotorStopTimeout); }

Result ReturnHome() {
    uint8_t s = 0;
    if (Result r = ReadReg(reg::Status, s)) return r;  // first read only settles the status
    platform::SleepMs(50);
    if (Result r = ReadReg(reg::Status, s)) return r;
    if (s & bits::HomeSensor) return Ok;
    if (Result r = WriteReg(reg::Command, cmd::MoveHome)) return r;
    platform::SleepMs(50);
    return Ok;
}

Result FindHome() {
    platform::SleepMs(50);
    uint32_t start = platform::TickCount();
    uint32_t now = start;
    if (Result r = SetMotorLevel(kLevelKeyHoming)) return r;
    uint8_t v = 0;
    if (Result r = ReadReg(reg::Command, v)) return r;
    uint8_t s = 0;
    if (Result r = ReadReg(reg::Status, s)) return r;
    bool home = s & bits::HomeSensor;

    if (!home) {
        if (Result r = StartMove(cmd::MoveHome)) return r;
        // The home sensor is polled back to back: the homing move runs on until the stop.
        while (now - start < kMotorWaitMs) {
            if (Result r = ReadReg(reg::Status, s)) return r;
            if (s & bits::HomeSensor) {
                home = true;
                break;
            }
            now = platform::TickCount();
        }
    }
    if (!home) return ErrMotorTimeout;  // the homing move is left running
    if (Result r = WaitMotorIdle()) return r;

    // Step off the sensor so the next scan starts from a defined edge.
    platform::SleepMs(20);
    if (Result r = StartMove(cmd::MoveAway)) return r;
    start = platform::TickCount();
    now = start;  // a fresh limit for leaving the sensor
    bool left = false;
    // Back to back as well: every moment the stop comes late carries the carriage further
    // from the sensor edge the next scan starts from.
    while (now - start < kMotorWaitMs) {
        if (Result r = ReadReg(reg::Status, s)) return r;
        if (!(s & bits::HomeSensor)) {
            if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
            platform::SleepMs(50);
            if (Result r = WriteReg(reg::MotorControl, bits::MotorMove)) return r;
            platform::SleepMs(50);
            left = true;
            break;
        }
        now = platform::TickCount();
    }
    if (!left) {
        if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
        return ErrMotorTimeout;
    }
    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    return SetMotorLevel(kLevelKeyResting);  // register 0x51 stays at 0xFC
}

Result SetMovePeriod(uint16_t period) {
    if (Result r = WriteReg(reg::MovePeriodHigh, static_cast<uint8_t>(period >> 8))) return r;
    return WriteReg(reg::MovePeriodLow, static_cast<uint8_t>(period & 0xFF));
}

uint16_t MovePeriod(uint8_t fast, uint8_t divider) {
    uint32_t base = fast == 1 ? 1140 : 2000;
    return static_cast<uint16_t>((base * 48) / ((divider + 2u) * 16));
}

}  // namespace kt
