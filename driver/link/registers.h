// Register access: single registers, runs of bytes to one address, the idle bits of register
// 0x09, the register shadow and the prepared register bank. Every operation returns 0 or ErrIo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "link/link_state.h"

namespace kt {

Result WriteReg(uint8_t reg, uint8_t value);
Result ReadReg(uint8_t reg, uint8_t& value);
Result WriteRegBlock(uint8_t reg, const uint8_t* data, size_t length);
Result ReadRegBlock(uint8_t reg, uint8_t* buffer, size_t length);

constexpr uint8_t kIdleClear = 0x3F;  // SetIdleBits mode: clear bits 7 and 6 of register 0x09
constexpr uint8_t kIdleSet = 0xC0;    // set them
Result SetIdleBits(uint8_t mode);

// The last value written to register `reg` (0x00..0x60 only).
uint8_t& ShadowOf(uint8_t reg);

// The built entries of RegisterSet in list order; empty until the power-up has built it (the
// end marker is missing), so a bank write before that writes nothing.
std::span<RegisterSetEntry> RegisterSetEntries();
// The entry of `reg`, or null when the set is unbuilt or does not list it.
RegisterSetEntry* FindRegisterSetEntry(uint8_t reg);

}  // namespace kt
