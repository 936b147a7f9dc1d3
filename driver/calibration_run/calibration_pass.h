// The complete calibration of one scan setting: offsets on lamp-off lines, dark shading, the
// exposure on the white reference strip and white shading. Run by PrepareShading on a cache
// miss, after it allocated the shading tables, set CalibrationResolution and positioned the
// current record of the open cache file.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace kt {

// How far past the start of the strip the carriage parks for the white captures (1/1200 inch).
constexpr uint16_t kStripParkDistance = 48;

Result RunCalibrationPass();
// Set the calibration column for the lamp-off and for the strip captures and write it.
Result PrepareDarkCapture();
Result PrepareWhiteCapture();

// Calibration value of register 0x4E for the capture preparations: `samples_per_line` bytes at
// the chip resolution (x 4 for the white capture), large image blocks or not.
uint8_t CaptureBufferThreshold(uint32_t line_length, bool large_blocks);

}  // namespace kt
