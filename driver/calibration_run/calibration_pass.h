// The complete calibration of one scan setting: offsets on lamp-off lines, dark shading, the
// exposure on the white reference strip and white shading. Run by PrepareShading on a cache
// miss, after it allocated the shading tables, set CalibrationResolution and positioned the
// current record of the open cache file.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "control/control_state.h"
#include "setup/scan_plan.h"
#include "shading/shading_state.h"

namespace kt {

// How far past the start of the strip the carriage parks for the white captures (1/1200 inch).
constexpr uint16_t kStripParkDistance = 48;

// Calibrates the setting of `setup` (its plan's ChipMode and ChipXResolution, the clock of the
// scan values) at the calibration resolution of `shading`, with the sensor start and strip
// offset the power-up left in `control`, and fills the tables of `shading`.
Result RunCalibrationPass(const ScanSetupState& setup, const ControlScanState& control,
                          ShadingProcess& shading);
// Set the calibration column for the lamp-off and for the strip captures of the setting of
// `plan` across the line from the sensor start in `control`, and write it.
Result PrepareDarkCapture(const ScanPlan& plan, const ControlScanState& control);
Result PrepareWhiteCapture(const ScanPlan& plan, const ControlScanState& control);

// Calibration value of register 0x4E for the capture preparations: `samples_per_line` bytes at
// the chip resolution (x 4 for the white capture), large image blocks or not.
uint8_t CaptureBufferThreshold(uint32_t line_length, bool large_blocks);

}  // namespace kt
