// Analog front-end offset calibration: a six-step halving search on lamp-off lines that leaves
// the darkest sample just above 1, so nothing is clipped at 0 and the range stays full.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "setup/scan_plan.h"

namespace kt {

// Offsets are 6-bit sign-magnitude: bit 5 lowers the output, bits 0..4 the magnitude.
constexpr uint8_t kOffsetLowering = 0x20;
constexpr uint8_t kOffsetMagnitude = 0x1F;

// Searches the offsets on the lamp-off capture the caller prepared, for every channel when
// `plan` is a colour setting, else for its single channel, and leaves channel 2's result in
// registers 0x38..0x3A and both columns of their register set entries.
Result CalibrateOffset(const ScanPlan& plan);
// The smallest of `count` bytes (the first byte when `count` is 0).
uint8_t LineMinimum(const uint8_t* samples, size_t count);
// Adds `n` to a sign-magnitude offset in place.
void OffsetAdd(uint8_t& offset, uint8_t n);

}  // namespace kt
