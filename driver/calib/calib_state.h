// Per-process state of the calibration code: the green level of the last light calibration.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kt {

struct CalibrationProcess {
    // Green channel level of the last successful colour or power-up exposure calibration; the
    // strip search derives its brightness threshold from it. 0 until the first one.
    uint8_t GreenLevel;
};

// This process's block (storage in state/).
CalibrationProcess& LocalCalibration();

}  // namespace kt
