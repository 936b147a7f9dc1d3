// Turning an accepted scan record into the scan plan and the scan values of the register set.
// Almost nothing goes to the chip here: StartScan writes the prepared bank.
#pragma once

#include "base/result.h"
#include "ktscan/ktscan.h"

namespace kt {

// `record` is SetScanParameter's validated working copy (mode substitutions applied); its
// PixelsPerLine and LineCount are written. Called under the busy guard.
Result ProgramScan(ScanParameter& record);

}  // namespace kt
