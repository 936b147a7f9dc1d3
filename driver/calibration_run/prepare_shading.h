// The calibration of the current setting for a scan start or a DoCalibration row: loaded from
// the cache file, or measured by the calibration pass and stored as a new record; the use
// counter in the file header.
#pragma once

#include "base/result.h"
#include "calibration_run/calibration_run_state.h"
#include "control/control_state.h"
#include "setup/scan_plan.h"
#include "shading/shading_state.h"

namespace kt {

// The calibration of the setting `setup` plans (ChipMode, ChipXResolution, ChipLeft; with the
// window offset of `local`) into `shading`: allocates its four tables (released by the caller,
// on success and on failure), finds or makes the record of (ChipMode, R, register 0x08) in its
// cache file, measuring on a miss with the calibration pass (given `setup`, `control` and
// `shading`), and reduces the tables to ChipXResolution when that is below R. Returns 0,
// ErrNoMemory, ErrFile or the calibration pass's code.
Result PrepareShading(const ScanSetupState& setup, const ScanSetupProcess& local,
                      const ControlScanState& control, ShadingProcess& shading);
// Reduces the tables of `shading` from R to the ChipXResolution of `plan` by averaging groups
// of R / S words, in place.
void ResampleShading(const ScanPlan& plan, ShadingProcess& shading);
// Adds one to UseCount (mod 256) in the cache file of `shading`. A missing file is not an error.
Result CountCacheUse(const ShadingProcess& shading);

// The calibration sequence PrepareShading runs on a miss (the calibration pass of the calib
// subsystem); tests replace it to observe or fake the measurement.
void SetCalibrationPass(CalibrationPassFn pass);  // nullptr restores the real one

}  // namespace kt
