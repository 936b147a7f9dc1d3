// Exposure calibration: each channel's light window is lengthened or shortened until the
// brightest pixel seen on the white reference strip lies in 245..250, just below saturation.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "setup/scan_plan.h"

namespace kt {

constexpr uint16_t kExposureOnTime = 23;
constexpr uint16_t kExposureInitialOff = 2664;       // (23 + 5306) / 2
constexpr uint16_t kExposureInitialPrevious = 5306;  // the calibration line period
constexpr uint8_t kExposureBandLow = 245;
constexpr uint8_t kExposureBandHigh = 250;
constexpr int kExposurePassLimit = 15;
constexpr uint8_t kColourExposureFloor = 63;  // accepted after 15 passes without convergence
constexpr uint8_t kOtherExposureFloor = 127;
constexpr unsigned kEvennessPercent = 35;  // power-up: line minimum >= 35 % of the level

// A colour `plan` (ChipMode 4): CalibrateExposureColor, any other mode CalibrateExposureGray.
Result CalibrateExposure(const ScanPlan& plan);
Result CalibrateExposureColor();
Result CalibrateExposureGray();
// The colour search judged on the first line, with the evenness test (power-up calibration).
Result CalibrateExposurePowerUp();

// One search step: moves `off` by half the last step toward the needed side and returns true
// when `level` is already in the target band (then nothing changes).
bool ExposureSearchStep(uint16_t& off, uint16_t& previous, uint8_t level);

// The green level of the last successful colour or power-up calibration of this process.
uint8_t GreenLevel();

}  // namespace kt
