// The dark and white shading passes of a calibration: lamp-off and strip captures at the
// calibration resolution with 16-bit samples, averaged per column and stored as shading tables.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace kt {

constexpr uint32_t kDarkShadingLines = 32;
constexpr uint32_t kWhiteShadingLines = 16;
constexpr uint16_t kRateLevelThreshold = 935;  // data rate above which the motor needs 0x33

// `line` holds at least one calibration line of words (3P + 3 colour, P + 1 single channel).
// The dark pass leaves the averaged dark line in it; the white pass uses it as working space.
Result CaptureDarkShading(std::span<uint16_t> line);
Result CaptureWhiteShading(std::span<uint16_t> line);

// Calibration value of register 0x4E for the shading captures: L bytes of one line without its
// extra pixel, large image blocks or not.
uint8_t ShadingBufferLimit(uint32_t line_bytes, bool large_blocks);
// Motor drive level for the white capture from clock setting C and step period T.
uint8_t WhiteCaptureMotorLevel(uint8_t clock, uint16_t step_period);

}  // namespace kt
