// The full calibration: the light calibration again, then a calibration pass for every row of
// CalibrationList, each stored as a record of a rebuilt cache file.
#pragma once

#include <cstdint>

namespace kt {

// Scan values of the calibration setting of one row (no chip access) and ChipXResolution.
void PrepareCalibrationMode(uint16_t resolution, uint8_t setting);

}  // namespace kt
