// Device steps that come before a scan is programmed and before button polling.
#pragma once

#include "base/result.h"

namespace kt {

// Registers 0x0B..0x0D rewritten from the register table and verified, 0x73 to 0x70; clears
// LastError first.
Result RestoreTimingRegisters();
// Sends the carriage home unless the sensor already sees it, and waits for it there.
Result EnsureHome();

}  // namespace kt
