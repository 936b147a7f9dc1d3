// Turning an accepted scan record into the scan plan and the scan values of the register set.
// Almost nothing goes to the chip here: StartScan writes the prepared bank.
#pragma once

#include "base/result.h"
#include "ktscan/ktscan.h"

namespace kt {

// `record` is SetScanParameter's validated working copy (mode substitutions applied); its
// PixelsPerLine and LineCount are written. Called under the busy guard.
Result ProgramScan(ScanParameter& record);

// Registers 0x0B..0x0D rewritten from the register table and verified, 0x73 to 0x70; clears
// LastError first.
Result RestoreTimingRegisters();
// Sends the carriage home unless the sensor already sees it, and waits for it there.
Result EnsureHome();

}  // namespace kt
