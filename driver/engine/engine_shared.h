// The scan engine's values in the shared section: plain words (the power-up reset zeroes the
// scan state block as bytes), touched only by the process that owns the scan. Threads of that
// process reach them through std::atomic_ref.
#pragma once

#include <cstdint>

namespace kt {

struct EngineShared {
    alignas(4) uint32_t ScanFinished;  // the end-of-scan routine ran, or the reader failed
    alignas(4) uint32_t PendingBytes;  // bytes of the current host line not yet delivered
    // The chip was told to capture and no end of scan has completed since: a scan closed with
    // it set left the carriage running, and the next guarded call of any process ends it.
    alignas(4) uint32_t CaptureRunning;
};

// The shared section's block (storage in state/).
EngineShared& SharedEngine();

}  // namespace kt
