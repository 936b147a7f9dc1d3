// Steps shared by the carriage tests: the move preparation, the home check, the wait for a
// move to end and the link check on the echo register.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace kt {

constexpr uint16_t kTestDistance = 14364;  // 0x381C in the unit of registers 0x4A:0x4B
constexpr uint8_t kTestDivider = 10;
constexpr uint8_t kTestScanFlags = 20;   // register 0x58 during the test moves
constexpr uint8_t kLevelAway = 0x33;     // motor level for the move away from home
constexpr uint8_t kLevelHomeRun = 0x3F;  // motor level for the run back home
constexpr uint32_t kPollMs = 1000;       // the carriage tests poll register 0x07 once a second

// The echo register as a watch on the link: each check writes a fresh counter value to
// register 0x73 and reads it back.
struct LinkWatch {
    uint8_t counter = 0;  // its starting value does not matter
    bool broken = false;  // a read-back differed from the value written
};
// Ok also when the echo differs (then `broken` is set); a transfer failure gives its code.
Result CheckLink(LinkWatch& watch);

// Polls register 0x07 every second while (value & mask) is not 0. There is no time-out; the
// wait ends on a transfer failure with its code, so it never outlives the link. With a watch,
// a link check follows every read and a broken link ends the wait (Ok, watch->broken set).
Result WaitCommandClear(uint8_t mask, LinkWatch* watch);

// `full`: also write and verify the register table and write the test light windows
// (CarriageEnduranceTest and PowerUpCycleTest).
Result PrepareTestMove(uint16_t move_period, bool full);

// Sends the carriage home unless the home sensor reports it, and waits until the chip is idle.
Result CheckHome(LinkWatch* watch);

}  // namespace kt
