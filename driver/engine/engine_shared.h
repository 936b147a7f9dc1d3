// The scan engine's values in the shared section: plain words (the power-up reset zeroes the
// scan state block as bytes), touched only by the process that owns the scan. Threads of that
// process reach them through std::atomic_ref.
#pragma once

#include <cstdint>

namespace kt {

struct EngineShared {
    alignas(4) uint32_t ScanFinished;  // the end-of-scan routine ran, or the reader failed
    alignas(4) uint32_t PendingBytes;  // bytes of the current host line not yet delivered
};

// The shared section's block (storage in state/).
EngineShared& SharedEngine();

}  // namespace kt
