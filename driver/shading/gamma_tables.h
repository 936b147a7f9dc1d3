// The host-side gamma tables (GammaTables, shared) and the changes a scan start makes to them,
// and the two upload steps that put the gamma and shading tables of a scan into the chip.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace kt {

// Table index for a host channel number: 1, 2, 3 -> 0, 1, 2; anything else -> 1.
uint8_t GammaTableIndex(uint8_t channel);

// Threshold t of a line-art scan for the host's level (0 is taken as 128).
uint8_t ThresholdFor(uint8_t level);
// All three tables become the step at ThresholdFor(level): 0xFF from input i with i/16 >= t.
void BuildThresholdTables(uint8_t level);
// 255 - v for every entry: all three tables in colour mode, table 1 otherwise.
void InvertGammaTables();

// Threshold (line art) and inversion as the scan asks, then each table the scan uses into its
// gamma bank, each read back and compared before the next one is written.
Result UploadGammaTables();
// The part of the dark and white tables from the scan window's first entry to the end of the
// line into the banks the scan uses.
Result UploadShadingTables();

}  // namespace kt
