// The motor timing model: the carriage must advance one line while the chip reads one, so the
// step period follows from the line length the chip's clock registers give and from the
// vertical resolution. All inputs come from the register shadow, so a caller puts scheduled
// register values there first. Also the motor level keys and the register bank loaders.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace kt {

// Reads register 0x69: ChipRevisionFlag 0 when its bits 0..2 are 3, else 1. On a failed read
// the flag keeps its value.
Result ReadChipRevision();

struct MotorTimingResult {
    uint16_t stepPeriod;
    uint16_t phase;
    uint16_t lineClocks;
};
// Never fails: the revision read inside is best effort.
MotorTimingResult MotorTiming(uint16_t yResolution);

// Row by scan mode (1 gray, 2 colour, 0 others), column by vertical resolution (1..5 for 150
// to 2400, 0 for anything else).
uint8_t MotorLevelKey(uint8_t mode, uint16_t yResolution);

// Write the whole scan or calibration column of the register set, one register at a time, in
// list order; the first failing write ends the walk.
Result LoadScanValues();
Result LoadCalibrationValues();

}  // namespace kt
