// The dark and white shading passes of a calibration: lamp-off and strip captures at the
// calibration resolution with 16-bit samples, averaged per column and stored as shading tables.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "control/control_state.h"
#include "setup/scan_plan.h"
#include "shading/shading_state.h"

namespace kt {

constexpr uint32_t kDarkShadingLines = 32;
constexpr uint32_t kWhiteShadingLines = 16;
constexpr uint16_t kRateLevelThreshold = 935;  // data rate above which the motor needs 0x33

// Both passes capture the setting of `plan` (colour or single channel, the clock of its scan
// values) at the calibration resolution of `shading`, across the line from the sensor start in
// `control`, and store their tables into `shading`. `line` holds at least one calibration line
// of words (3P + 3 colour, P + 1 single channel); the dark pass leaves the averaged dark line in
// it, the white pass uses it as working space. The white pass also reads the chip revision flag
// of `setup` (one capture of 16 lines or two of 8).
Result CaptureDarkShading(const ScanPlan& plan, const ControlScanState& control,
                          ShadingProcess& shading, std::span<uint16_t> line);
Result CaptureWhiteShading(const ScanSetupState& setup, const ControlScanState& control,
                           ShadingProcess& shading, std::span<uint16_t> line);

// Calibration value of register 0x4E for the shading captures: L bytes of one line without its
// extra pixel, large image blocks or not.
uint8_t ShadingBufferLimit(uint32_t line_bytes, bool large_blocks);
// Motor drive level for the white capture from clock setting C and step period T.
uint8_t WhiteCaptureMotorLevel(uint8_t clock, uint16_t step_period);

}  // namespace kt
