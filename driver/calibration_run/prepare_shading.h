// The calibration of the current setting for a scan start or a DoCalibration row: loaded from
// the cache file, or measured by the calibration pass and stored as a new record; the use
// counter in the file header.
#pragma once

#include "base/result.h"
#include "calibration_run/calibration_run_state.h"

namespace kt {

// Allocates the four shading tables (released by the caller, on success and on failure), finds
// or makes the record of (ChipMode, R, register 0x08) and reduces the tables to ChipXResolution
// when that is below R. Returns 0, ErrNoMemory, ErrFile or the calibration pass's code.
Result PrepareShading();
// Reduces the tables from R to ChipXResolution by averaging groups of R / S words, in place.
void ResampleShading();
// Adds one to UseCount (mod 256). A missing file is not an error.
Result CountCacheUse();

// The calibration sequence PrepareShading runs on a miss (the calibration pass of the calib
// subsystem); tests replace it to observe or fake the measurement.
void SetCalibrationPass(CalibrationPassFn pass);  // nullptr restores the real one

}  // namespace kt
