// What a running InitializeScanner or StartScan of this process is doing, for a host that shows
// the start-up while the call runs (GetStartupPhase). Written by the steps as they begin, read
// by any thread; its storage is in ProcessState (state/).
#pragma once

#include <atomic>
#include <cstdint>

#include "ktscan/ktscan.h"

namespace kt {

std::atomic<uint8_t>& StartupPhaseWord();

inline void SetStartupPhase(uint8_t phase) {
    StartupPhaseWord().store(phase, std::memory_order_relaxed);
}

// Sets the phase to none when the export that began it returns, whichever way.
struct StartupPhaseScope {
    StartupPhaseScope() = default;
    StartupPhaseScope(const StartupPhaseScope&) = delete;
    StartupPhaseScope& operator=(const StartupPhaseScope&) = delete;
    ~StartupPhaseScope() { SetStartupPhase(kPhaseNone); }
};

}  // namespace kt
