// The full calibration: the light calibration again, then a calibration pass for every row of
// CalibrationList, each stored as a record of a rebuilt cache file.
#pragma once

#include <cstdint>

#include "setup/scan_plan.h"

namespace kt {

// Scan values of the calibration setting of one row (no chip access) for the ChipMode of
// `plan`, and its ChipXResolution and single channel.
void PrepareCalibrationMode(ScanPlan& plan, uint16_t resolution, uint8_t setting);

}  // namespace kt
