// The host's scan record: its defaults and its validation.
#pragma once

#include "ktscan/ktscan.h"

namespace kt {

// The record ResetScanner hands out.
ScanParameter DefaultScanParameter();

// True when the record describes a scan the driver can do (resolutions, area inside the bed,
// mode and bit depth pairing, reserved bytes in range).
bool ValidateScanParameter(const ScanParameter& record);

}  // namespace kt
