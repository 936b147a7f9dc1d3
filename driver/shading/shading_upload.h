// The two upload steps that put the gamma and shading tables of a scan into the chip.
#pragma once

#include "base/result.h"

namespace kt {

// Threshold (line art) and inversion as the scan asks, then each table the scan uses into its
// gamma bank, each read back and compared before the next one is written.
Result UploadGammaTables();
// The part of the dark and white tables from the scan window's first entry to the end of the
// line into the banks the scan uses.
Result UploadShadingTables();

}  // namespace kt
