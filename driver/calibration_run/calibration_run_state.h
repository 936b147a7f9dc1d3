// Per-process state of the calibration run: the calibration sequence PrepareShading runs on a
// cache miss, which tests replace to observe or fake the measurement.
#pragma once

#include "base/result.h"
#include "control/control_state.h"
#include "setup/scan_plan.h"
#include "shading/shading_state.h"

namespace kt {

// Takes what RunCalibrationPass takes.
using CalibrationPassFn = Result (*)(const ScanSetupState& setup, const ControlScanState& control,
                                     ShadingProcess& shading);

struct CalibrationRunProcess {
    CalibrationPassFn Pass = nullptr;  // null: the real calibration pass
};

// This process's block (storage in state/).
CalibrationRunProcess& LocalCalibrationRun();

}  // namespace kt
