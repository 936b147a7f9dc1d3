// Per-process state of the calibration run: the calibration sequence PrepareShading runs on a
// cache miss, which tests replace to observe or fake the measurement.
#pragma once

#include "base/result.h"

namespace kt {

using CalibrationPassFn = Result (*)();

struct CalibrationRunProcess {
    CalibrationPassFn Pass = nullptr;  // null: the real calibration pass
};

// This process's block (storage in state/).
CalibrationRunProcess& LocalCalibrationRun();

}  // namespace kt
