// The shared copy of the extended capability record, used by the scan programming.
#pragma once

#include <cstdint>

#include "ktscan/ktscan.h"

namespace kt {

struct InfoShared {
    ScannerAbilityEx CapabilityCopy;
    uint8_t CapabilityCopyValid;
};

// The shared section's copy (storage in state/).
InfoShared& SharedCapabilityCopy();

}  // namespace kt
