// The motor drive level table (register 0x57): three rows of seven levels. A one-byte key holds
// the row in its high nibble and the column in its low nibble. Rows are picked by scan mode and
// columns by vertical resolution for scans; fixed keys serve the carriage moves.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace kt {

constexpr uint8_t kRestingMotorLevel = 0x1F;  // register 0x57 at rest, after moves and captures

constexpr uint8_t kLevelKeyHoming = 0x20;   // 0x33: before homing
constexpr uint8_t kLevelKeyResting = 0x21;  // 0x1F: resting level after a move
constexpr uint8_t kLevelKeyFast = 0x26;     // 0x3F: fast moves

// The table entry for `key`. Keys outside the table give the last entry of the table rather
// than reading past it (no caller produces such keys).
uint8_t MotorLevel(uint8_t key);

// Writes the level for `key` to register 0x57.
Result SetMotorLevel(uint8_t key);

}  // namespace kt
