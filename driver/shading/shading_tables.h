// The shading computation proper: the column statistics over captured calibration lines and the
// store steps that turn an averaged dark or white line into the chip's shading tables and write
// them into the current record of the calibration cache file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "shading/shading_state.h"

namespace kt {

constexpr uint16_t kDarkFloor = 185;           // dark values at or below this give 0
constexpr uint16_t kDarkLowBitsMask = 0xFFFC;  // dark table values are multiples of 4
constexpr double kWhiteTarget = 18943.0;       // white level that a gain of 16384 leaves as is
constexpr double kWhiteGainUnit = 16384.0;     // gains are in units of 1/16384
constexpr double kWhiteChannelFactor[3] = {1.0, 0.98, 0.95};
constexpr size_t kMaxColumnLines = 32;  // the passes average 32 (dark) and 16 (white) lines

// Column statistics over `n` lines of `width` 16-bit samples, most significant byte first. The
// result for column c replaces sample c of the first line, in host byte order.
// Mean after dropping the two lowest and the three highest samples (n < 6: the plain mean).
void TrimmedColumnMean(uint8_t* lines, size_t n, size_t width);
// Mean of the upper half of the samples divided by 4 (14-bit scale): the 8 highest of 16.
void UpperHalfColumnMean(uint8_t* lines, size_t n, size_t width);

// The dark table value of a dark average: 0 up to the floor, else the excess with its two low
// bits cleared.
uint16_t DarkTableValue(uint16_t average);
// The white gain of a white average (14-bit scale, not 0) on `channel`, limited to 65535.
uint16_t WhiteGain(uint16_t average, unsigned channel);

// `line` is the averaged line in host order, `line_bytes` 6P (colour) or 2P (single channel).
// Each store sets the register set's 0x42 entry, fills the dark table or the white tables of
// `shading`, sets its ShadingUploadLength to 2P and writes the blocks into the current cache
// record.
Result StoreDarkShading(ShadingProcess& shading, bool colour, std::span<const uint16_t> line,
                        uint32_t line_bytes);
Result StoreWhiteShading(ShadingProcess& shading, bool colour, std::span<const uint16_t> line,
                         uint32_t line_bytes);

// LeadPixels D: calibration value of 0x22:0x23 minus that of 0x1E:0x1F (16-bit).
uint16_t LeadPixels();

}  // namespace kt
