// The chip's memories behind the select (0x03), address (0x04, 0x05) and data port (0x06)
// registers: three 4096-byte gamma banks, and per colour channel two 32 KiB memories (kinds 0
// and 1) for the shading data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace kt {

constexpr size_t kGammaBankSize = 4096;
constexpr size_t kChannelMemorySize = 0x8000;
constexpr uint8_t kGammaKind = 2;

Result WriteGammaMemory(uint8_t bank, const uint8_t* data, uint16_t length, uint16_t address);
Result ReadGammaMemory(uint8_t bank, uint8_t* buffer, uint16_t length, uint16_t address);
// Reads the whole bank from address 0 and compares it with `expected` (4096 bytes).
Result VerifyGammaMemory(uint8_t bank, const uint8_t* expected);
// `kind` is the caller's: a kind whose low bits are 2 or 3 is turned into 0 there.
Result WriteChannelMemory(uint8_t channel, const uint8_t* data, uint16_t length, uint8_t& kind);
Result ReadChannelMemory(uint8_t channel, uint8_t* buffer, uint16_t length, uint8_t& kind);

}  // namespace kt
