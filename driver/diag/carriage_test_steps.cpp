/*
 * Prepares and supervises the carriage tests' moves. PrepareTestMove loads the period and distance
 * but starts nothing; the caller sends the move command and then waits in WaitCommandClear. That
 * wait can run CheckLink after each poll, and CheckHome passes its own watch through to it. A
 * broken echo is reported in the shared LinkWatch and not in the Result, so callers that pass a
 * watch must look at both.
 */
#include "diag/carriage_test_steps.h"

#include <array>

#include "control/carriage.h"
#include "control/power_up.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"

namespace kt {
namespace {

// Red on 20 off 800, green and blue on 20 off 1000: registers 0x2C..0x37.
constexpr std::array<uint8_t, 12> kTestLightWindows = {0x00, 0x14, 0x03, 0x20, 0x00, 0x14,
                                                       0x03, 0xE8, 0x00, 0x14, 0x03, 0xE8};

}  // namespace

Result CheckLink(LinkWatch& watch) {
    // Consecutive checks write different values, so a stale echo of the previous one cannot match;
    // 255 wraps to 0.
    watch.counter = static_cast<uint8_t>(watch.counter + 1);
    if (Result r = WriteReg(reg::Echo, watch.counter)) return r;
    uint8_t echo = 0;
    if (Result r = ReadReg(reg::Echo, echo)) return r;
    // The flag is set here but never cleared, so one mismatch marks the watch for good.
    if (echo != watch.counter) watch.broken = true;
    return Ok;
}

Result WaitCommandClear(uint8_t mask, LinkWatch* watch) {
    uint8_t v = 0;
    do {
        // Sleeping first means that even an already clear register costs one poll interval.
        platform::SleepMs(kPollMs);
        if (Result r = ReadReg(reg::Command, v)) return r;
        if (watch) {
            if (Result r = CheckLink(*watch)) return r;
            // Ok here does not mean the bits are clear; watch->broken tells the two endings apart.
            if (watch->broken) return Ok;
        }
    } while (v & mask);
    return Ok;
}

Result PrepareTestMove(uint16_t move_period, bool full) {
    uint8_t unused = 0;
    if (Result r = ReadReg(reg::Command, unused)) return r;
    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    if (Result r = WriteReg(reg::MemorySelect, 0x00)) return r;
    if (Result r = ReadReg(reg::MemorySelect, unused)) return r;
    // The table covers 0x08..0x5E, which includes the divider, distance and light windows, so it
    // must be written before the test values or it would overwrite them.
    if (full)
        if (Result r = WriteVerifyRegisters()) return r;
    if (Result r = WriteReg(reg::MoveDivider, kTestDivider)) return r;
    if (Result r = SetMovePeriod(move_period)) return r;
    // 14364 is 0x381C, sent as 0x38 and then 0x1C.
    if (Result r = WriteReg(reg::MoveDistanceHigh, kTestDistance >> 8)) return r;
    if (Result r = WriteReg(reg::MoveDistanceLow, kTestDistance & 0xFF)) return r;
    // Starts from the shadow so that the other control bits survive and only the motor bit is
    // added.
    const uint8_t control =
        static_cast<uint8_t>(ShadowOf(reg::CaptureControl) | bits::CaptureMotor);
    if (Result r = WriteReg(reg::CaptureControl, control)) return r;
    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    if (full)
        for (size_t i = 0; i < kTestLightWindows.size(); ++i)
            if (Result r =
                    WriteReg(static_cast<uint8_t>(reg::LightWindowBase + i), kTestLightWindows[i]))
                return r;
    return Ok;
}

Result CheckHome(LinkWatch* watch) {
    uint8_t s = 0;
    // Two reads 200 ms apart: the first only settles the status.
    platform::SleepMs(200);
    if (Result r = ReadReg(reg::Status, s)) return r;
    platform::SleepMs(200);
    if (Result r = ReadReg(reg::Status, s)) return r;
    // Already at home: no move is sent, the motor level stays as it was and the watch is not used.
    if (s & bits::HomeSensor) return Ok;
    if (Result r = WriteReg(reg::MotorLevel, kLevelHomeRun)) return r;
    platform::SleepMs(200);
    if (Result r = WriteReg(reg::Command, cmd::MoveHome)) return r;
    // Until the command register reads 0 as a whole, not only its move bits.
    return WaitCommandClear(0xFF, watch);
}

}  // namespace kt
