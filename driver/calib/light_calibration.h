// Power-up light calibration: the light windows calibrated on the white reference strip, and
// where the strip begins, found from lines captured while the carriage leaves home.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "control/control_state.h"
#include "setup/scan_plan.h"

namespace kt {

constexpr uint16_t kStripParkSteps = 180;  // light calibration position from home, 1/1200 inch
constexpr uint32_t kStripSearchLines = 50;
constexpr uint32_t kStripSearchBytes = kStripSearchLines * 7662;  // 383100
constexpr uint16_t kStepsPerCalibrationLine = 4;                  // a 300-dpi line in 1/1200 inch

// Leaves `plan` at the 300-dpi colour setting it calibrated, and the strip offset and scan
// origin in `control`.
Result CalibrateLightAndStrip(ScanPlan& plan, ControlScanState& control);
// The first of `count` colour calibration lines whose green maximum reaches the threshold sets
// StripOffset and ScanOriginOffset of `control` to 4 x its index; ErrStripNotFound when none
// does.
Result LocateReferenceStrip(ControlScanState& control, const uint8_t* lines, uint32_t count);
// The bright-line threshold for a green level: 250 gives 137.
uint8_t StripThreshold(uint8_t green_level);
// Pixel window 75..5179 in 600-dpi pixels (registers 0x22..0x25).
Result SetFullLineWindow();

}  // namespace kt
