// The busy guard: BusyCount counts the exported calls holding it in all processes, ScanOpenCount
// the open scans. Callers are admitted one at a time: a guard is taken by a compare-exchange
// from the value that was tested, never by a separate test and increment.
#pragma once

#include "base/result.h"

namespace kt {

constexpr uint32_t kGuardWaitMs = 500;

// `owner_skips`: StartScan and ReadScan, which the scan owner takes without any check.
Result TakeWaitingGuard(bool owner_skips);
Result TakeCalibrationGuard();
Result TakeImmediateGuard();
void TakeGuardUnchecked();  // TestScanner and StopScan
void ReleaseGuard();

// Holds a guard taken with one of the above until the end of the scope.
struct GuardHold {
    GuardHold() = default;
    ~GuardHold() {
        if (held) ReleaseGuard();
    }
    GuardHold(const GuardHold&) = delete;
    GuardHold& operator=(const GuardHold&) = delete;
    bool held = false;
};

}  // namespace kt
