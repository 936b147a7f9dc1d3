#include "busy_guard.h"

#include <mutex>

#include "engine/scan_engine.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "platform/process_identity.h"
#include "state/shared_state.h"

namespace kt {

GuardHold HoldIn(SharedState& s);

namespace {

// This process's threads claim, raise, lower and free its record under this lock, so that a
// record is never freed while another thread of the process is raising it.
std::mutex g_own_record;

uint64_t HolderStart(const GuardHolder& h) {
    return (uint64_t{h.StartHigh.load(std::memory_order_relaxed)} << 32) |
           h.StartLow.load(std::memory_order_relaxed);
}

GuardHolder* FindOwnHolder(SharedState& s, const platform::ProcessIdentity& me) {
    for (GuardHolder& h : s.holders.slot)
        if (h.Pid.load(std::memory_order_acquire) == me.pid && HolderStart(h) == me.start)
            return &h;
    return nullptr;
}

// This process's record in `s`, claimed on first use (the caller holds g_own_record). Null when
// every record is taken by a living process: the hold then goes unrecorded (and could not be
// reclaimed). Records are held only while their process holds something, so that needs as many
// processes inside guarded calls or with a scan open at one instant.
GuardHolder* OwnHolder(SharedState& s) {
    const platform::ProcessIdentity me = platform::CurrentProcess();
    if (GuardHolder* h = FindOwnHolder(s, me)) return h;
    // With every record taken, the records of ended processes are freed and the search runs
    // once more, whether or not those processes held anything (most ended holding nothing).
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (GuardHolder& h : s.holders.slot) {
            uint32_t free = 0;
            if (!h.Pid.compare_exchange_strong(free, kHolderClaiming, std::memory_order_acq_rel))
                continue;
            h.Busy.store(0, std::memory_order_relaxed);
            h.Scans.store(0, std::memory_order_relaxed);
            h.StartLow.store(static_cast<uint32_t>(me.start), std::memory_order_relaxed);
            h.StartHigh.store(static_cast<uint32_t>(me.start >> 32), std::memory_order_relaxed);
            h.Pid.store(me.pid, std::memory_order_release);
            return &h;
        }
        if (attempt == 0) (void)ReclaimDeadHolders();
    }
    return nullptr;
}

// Frees this process's record once it records nothing (the caller holds g_own_record): a
// record taken by every process that ever made a guarded call would fill the table.
void FreeIfIdle(GuardHolder& h) {
    if (h.Busy.load(std::memory_order_acquire) == 0 && h.Scans.load(std::memory_order_acquire) == 0)
        h.Pid.store(0, std::memory_order_release);
}

// Subtracts `n` from `count`, never below zero (a holder killed between changing its record
// and the count may have recorded one more than it counted; an unrecorded hold has no record).
void TakeOut(std::atomic<int32_t>& count, int32_t n) {
    int32_t now = count.load(std::memory_order_acquire);
    while (n > 0 && now > 0 &&
           !count.compare_exchange_weak(now, now > n ? now - n : 0, std::memory_order_acq_rel)) {
    }
}

// Raises BusyCount if it still reads `expected`, recording the hold first so that no instant
// exists in which this process holds the guard unrecorded.
GuardHold Claim(SharedState& s, int32_t expected) {
    std::unique_lock<std::mutex> l(g_own_record);
    GuardHolder* own = OwnHolder(s);
    if (own != nullptr) own->Busy.fetch_add(1, std::memory_order_acq_rel);
    if (s.BusyCount.compare_exchange_strong(expected, expected + 1, std::memory_order_acq_rel))
        return HoldIn(s);
    if (own != nullptr) {
        own->Busy.fetch_sub(1, std::memory_order_acq_rel);
        FreeIfIdle(*own);
    }
    return {};
}

// After a claim: a scan that another process opened while this one waited (or between the
// test and the claim) must not be driven from here too, so the guard goes back and the caller
// looks again (and is refused, unless the scan's holder has died).
bool ScanOpenedMeanwhile(SharedState& s, GuardHold& hold) {
    if (s.ScanOpenCount.load(std::memory_order_acquire) == 0) return false;
    hold.Release();
    return true;
}

enum class Wait : uint8_t { Admitted, Refused, Retry };

// Polls BusyCount without sleeping until it reads 0 and the guard is ours, or 500 ms passed.
// A holder that died meanwhile is reclaimed at the end of the wait, and the caller looks again;
// so does a caller whose claim finds that a scan was opened during the wait.
Wait WaitForIdle(SharedState& s, GuardHold& hold) {
    uint32_t start = platform::TickCount();
    for (;;) {
        if (s.BusyCount.load(std::memory_order_acquire) == 0 && (hold = Claim(s, 0)).Held())
            return ScanOpenedMeanwhile(s, hold) ? Wait::Retry : Wait::Admitted;
        if (platform::TickCount() - start >= kGuardWaitMs)
            return ReclaimDeadHolders() ? Wait::Retry : Wait::Refused;
    }
}

// A checked guard admits its call only after it has ended a capture that a closed scan left
// running (the chip would ignore the buttons and run the carriage on); one that cannot reach the
// chip yet is left for the next call, and this call fails as it would have.
GuardHold EndingLeftCapture(GuardHold hold) {
    if (hold.Held() && Shared().ScanOpenCount.load(std::memory_order_acquire) == 0)
        (void)EndCaptureLeftRunning();
    return hold;
}

}  // namespace

// While this process holds the guard or owns an open scan, the scanner's USB interface stays
// claimed: one claim for the call or the scan, not one for every exchange.
GuardHold HoldIn(SharedState& s) {
    Process().HoldsInFlight.fetch_add(1, std::memory_order_acq_rel);
    KeepScannerTaken(true);
    return GuardHold(&s);
}

GuardHold& GuardHold::operator=(GuardHold&& other) noexcept {
    if (this != &other) {
        Release();
        section_ = other.section_;
        other.section_ = nullptr;
    }
    return *this;
}

void GuardHold::Release() {
    if (section_ == nullptr) return;
    SharedState& s = *section_;
    section_ = nullptr;
    // The count first: a process killed in between leaves a record one too high, which a
    // reclaim takes out no further than zero.
    s.BusyCount.fetch_sub(1, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> l(g_own_record);
        if (GuardHolder* own = FindOwnHolder(s, platform::CurrentProcess())) {
            TakeOut(own->Busy, 1);
            FreeIfIdle(*own);
        }
    }
    Process().HoldsInFlight.fetch_sub(1, std::memory_order_acq_rel);
    KeepScannerTaken(false);
}

GuardHold TakeWaitingGuard(bool owner_skips) {
    if (owner_skips && Process().ScanOwner) return TakeGuardUnchecked();
    SharedState& s = Shared();
    for (;;) {
        int32_t busy = s.BusyCount.load(std::memory_order_acquire);
        int32_t open = s.ScanOpenCount.load(std::memory_order_acquire);
        if (open != 0 || busy >= 2) {
            if (ReclaimDeadHolders()) continue;
            return {};
        }
        if (busy == 0) {
            GuardHold hold = Claim(s, 0);
            if (hold.Held() && !ScanOpenedMeanwhile(s, hold))
                return EndingLeftCapture(std::move(hold));
            continue;  // somebody got in between: look again
        }
        GuardHold hold;
        switch (WaitForIdle(s, hold)) {
            case Wait::Admitted:
                return EndingLeftCapture(std::move(hold));
            case Wait::Retry:
                continue;
            case Wait::Refused:
                return {};
        }
    }
}

GuardHold TakeCalibrationGuard() {
    SharedState& s = Shared();
    for (;;) {
        if (s.ScanOpenCount.load(std::memory_order_acquire) != 0) {
            if (ReclaimDeadHolders()) continue;
            return {};
        }
        if (s.BusyCount.load(std::memory_order_acquire) != 0) {
            GuardHold hold;
            switch (WaitForIdle(s, hold)) {
                case Wait::Admitted:
                    return EndingLeftCapture(std::move(hold));
                case Wait::Retry:
                    continue;
                case Wait::Refused:
                    return {};
            }
        }
        GuardHold hold = Claim(s, 0);
        if (hold.Held() && !ScanOpenedMeanwhile(s, hold)) return EndingLeftCapture(std::move(hold));
    }
}

GuardHold TakeImmediateGuard() {
    SharedState& s = Shared();
    for (;;) {
        if (s.ScanOpenCount.load(std::memory_order_acquire) == 0) {
            GuardHold hold = Claim(s, 0);
            if (hold.Held() && !ScanOpenedMeanwhile(s, hold))
                return EndingLeftCapture(std::move(hold));
        }
        // Refused: unless the holder is a process that has died.
        if (!ReclaimDeadHolders()) return {};
    }
}

GuardHold TakeGuardUnchecked() {
    SharedState& s = Shared();
    std::lock_guard<std::mutex> l(g_own_record);
    if (GuardHolder* own = OwnHolder(s)) own->Busy.fetch_add(1, std::memory_order_acq_rel);
    s.BusyCount.fetch_add(1, std::memory_order_acq_rel);
    return HoldIn(s);
}

Result OpenScan() {
    SharedState& s = Shared();
    ProcessState& p = Process();
    if (p.ScanOwner) return ErrBusy;
    std::lock_guard<std::mutex> l(g_own_record);
    GuardHolder* own = OwnHolder(s);
    if (own != nullptr) own->Scans.fetch_add(1, std::memory_order_acq_rel);
    for (;;) {
        int32_t closed = 0;
        if (s.ScanOpenCount.compare_exchange_strong(closed, 1, std::memory_order_acq_rel)) {
            p.ScanOwner = true;
            KeepScannerTaken(true);
            return Ok;
        }
        if (!ReclaimDeadHolders()) break;
    }
    if (own != nullptr) {
        own->Scans.fetch_sub(1, std::memory_order_acq_rel);
        FreeIfIdle(*own);
    }
    return ErrBusy;
}

void CloseScan() {
    ProcessState& p = Process();
    if (!p.ScanOwner) return;
    SharedState& s = Shared();
    p.ScanOwner = false;
    s.ScanOpenCount.fetch_sub(1, std::memory_order_acq_rel);
    std::lock_guard<std::mutex> l(g_own_record);
    if (GuardHolder* own = FindOwnHolder(s, platform::CurrentProcess())) {
        TakeOut(own->Scans, 1);
        FreeIfIdle(*own);
    }
    KeepScannerTaken(false);
}

bool ReclaimDeadHolders() {
    SharedState& s = Shared();
    const uint32_t me = platform::CurrentProcess().pid;
    bool reclaimed = false;
    for (GuardHolder& h : s.holders.slot) {
        uint32_t pid = h.Pid.load(std::memory_order_acquire);
        if (pid == 0 || pid == kHolderClaiming || pid == me) continue;
        if (platform::ProcessAlive({pid, HolderStart(h)})) continue;
        // Only one reclaimer takes a record: the one that moves it from the dead process.
        if (!h.Pid.compare_exchange_strong(pid, kHolderClaiming, std::memory_order_acq_rel))
            continue;
        const int32_t busy = h.Busy.exchange(0, std::memory_order_acq_rel);
        const int32_t scans = h.Scans.exchange(0, std::memory_order_acq_rel);
        TakeOut(s.BusyCount, busy);
        TakeOut(s.ScanOpenCount, scans);
        // It died inside a call: the chip and the calibration values in the section may be
        // half-changed (a calibration killed between its light search and its cache records),
        // so the next InitializeScanner initialises in full instead of trusting them.
        if (busy > 0) s.InitializationCount.store(0);
        reclaimed = reclaimed || busy > 0 || scans > 0;
        h.Pid.store(0, std::memory_order_release);
    }
    return reclaimed;
}

}  // namespace kt
