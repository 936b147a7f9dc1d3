#include "busy_guard.h"

#include "state/shared_state.h"
#include "platform/clock.h"

namespace kt {
namespace {

// Takes the guard if BusyCount still reads `expected`.
bool Claim(int32_t expected) {
    return Shared().BusyCount.compare_exchange_strong(expected, expected + 1,
                                                      std::memory_order_acq_rel);
}

// After a claim: a scan that another process opened while this one waited (or between the
// test and the claim) must not be driven from here too, so the guard goes back.
Result NoScanOpened() {
    if (Shared().ScanOpenCount.load(std::memory_order_acquire) == 0) return Ok;
    ReleaseGuard();
    return ErrBusy;
}

// Polls BusyCount without sleeping until it reads 0 and the guard is ours, or 500 ms passed.
Result WaitForIdle() {
    uint32_t start = platform::TickCount();
    for (;;) {
        if (Shared().BusyCount.load(std::memory_order_acquire) == 0 && Claim(0))
            return NoScanOpened();
        if (platform::TickCount() - start >= kGuardWaitMs) return ErrBusy;
    }
}

}  // namespace

Result TakeWaitingGuard(bool owner_skips) {
    SharedState& s = Shared();
    if (owner_skips && Process().ScanOwner) {
        TakeGuardUnchecked();
        return Ok;
    }
    for (;;) {
        int32_t busy = s.BusyCount.load(std::memory_order_acquire);
        int32_t open = s.ScanOpenCount.load(std::memory_order_acquire);
        if (open != 0 || busy >= 2) return ErrBusy;
        if (busy == 0) {
            if (Claim(0)) return NoScanOpened();
            continue;  // somebody got in between: look again
        }
        return WaitForIdle();
    }
}

Result TakeCalibrationGuard() {
    SharedState& s = Shared();
    for (;;) {
        if (s.ScanOpenCount.load(std::memory_order_acquire) != 0) return ErrBusy;
        if (s.BusyCount.load(std::memory_order_acquire) != 0) return WaitForIdle();
        if (Claim(0)) return NoScanOpened();
    }
}

Result TakeImmediateGuard() {
    SharedState& s = Shared();
    if (s.ScanOpenCount.load(std::memory_order_acquire) != 0) return ErrBusy;
    return Claim(0) ? NoScanOpened() : ErrBusy;
}

void TakeGuardUnchecked() { Shared().BusyCount.fetch_add(1, std::memory_order_acq_rel); }

void ReleaseGuard() { Shared().BusyCount.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace kt
