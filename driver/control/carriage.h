// Carriage and motor primitives: stop, wait for the chip to go idle, send the carriage home,
// find the home sensor, set the move period, move by a distance. Every wait is bounded by 60 s
// of tick count.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace kt {

constexpr uint32_t kMotorWaitMs = 60000;

// The longest a stopped operation is given to wind down.
constexpr uint32_t kStopSettleMs = 10;

// Waits until the command register reads 0 (the stopped operation has ended), at most
// `bound_ms`; the whole bound when the register cannot be read.
void AwaitStopped(uint32_t bound_ms);
// Writes the stop command and, when that succeeded, waits for the chip to end its operation.
Result StopOperation();
// Waits until the command register reads 0. After 60 s: ErrMotorTimeout when a move or scan
// (bits 0..2) is still running; 0 when only a test or abort operation (bits 4, 5) stayed set.
Result WaitMotorIdle();
// The same wait reporting ErrMotorStopTimeout.
Result WaitMotorIdleAlt();
// Starts the carriage towards home unless it is there; does not wait for arrival.
Result ReturnHome();
// Brings the carriage onto the home sensor and then just off it, at the current move period.
Result FindHome();
Result SetMovePeriod(uint16_t period);
// The move period for a fast (1) or slow (0) move with the divider of register 0x08.
uint16_t MovePeriod(uint8_t fast, uint8_t divider);

constexpr uint8_t kPowerUpDivider = 10;

// Moves the carriage away from home by `steps` (1/1200 inch), fast when `fast` is 1, waits for
// the chip to go idle and restores the motor registers it replaced (move_carriage.cpp).
Result MoveCarriage(uint16_t steps, uint8_t fast);

}  // namespace kt
