// The host-side gamma tables (GammaTables, shared; identity after the power-up reset): the
// host's SetGammaTable and the changes a scan start makes to them before the upload.
#pragma once

#include <cstdint>

#include "control/control_state.h"

namespace kt {

// Table index for a host channel number: 1, 2, 3 -> 0, 1, 2; anything else -> 1.
uint8_t GammaTableIndex(uint8_t channel);

// Threshold t of a line-art scan for the host's level (0 is taken as 128).
uint8_t ThresholdFor(uint8_t level);
// All three tables become the step at ThresholdFor(level): 0xFF from input i with i/16 >= t.
void BuildThresholdTables(GammaTableSet& tables, uint8_t level);
// 255 - v for every entry: all three tables for a colour scan, table 1 otherwise.
void InvertGammaTables(GammaTableSet& tables, bool colour);

}  // namespace kt
