// The busy guard: BusyCount counts the exported calls holding it in all processes, ScanOpenCount
// the open scans. Callers are admitted one at a time: a guard is taken by a compare-exchange
// from the value that was tested, never by a separate test and increment. Each Take... returns
// a hold that gives the guard back when it goes out of scope.
//
// Every hold and open scan is also recorded against its process (state/guard_holders.h). When a
// call would be refused, the records of processes that have died are reclaimed first, so a
// process killed while holding the guard or an open scan never blocks a living one.
#pragma once

#include "base/result.h"

namespace kt {

struct SharedState;
struct GuardHolder;

// This process's record in `s`, claimed on first use. Null when every record is taken by a
// living process: the hold then goes unrecorded (and could not be reclaimed).
GuardHolder* OwnHolder(SharedState& s);
// Whether the record belongs to a process that is alive.
bool HolderAlive(const GuardHolder& h);

constexpr uint32_t kGuardWaitMs = 500;

// One hold of the busy guard, released when it goes out of scope (or by Release). Empty when
// the guard was refused; Status() then tells why.
class [[nodiscard]] GuardHold {
  public:
    GuardHold() = default;
    GuardHold(GuardHold&& other) noexcept : section_(other.section_) { other.section_ = nullptr; }
    GuardHold& operator=(GuardHold&& other) noexcept;
    GuardHold(const GuardHold&) = delete;
    GuardHold& operator=(const GuardHold&) = delete;
    ~GuardHold() { Release(); }

    bool Held() const { return section_ != nullptr; }
    Result Status() const { return Held() ? Ok : ErrBusy; }
    void Release();

  private:
    friend GuardHold HoldIn(SharedState& s);
    explicit GuardHold(SharedState* section) : section_(section) {}
    SharedState* section_ = nullptr;  // the section whose BusyCount this hold raised
};

// `owner_skips`: StartScan and ReadScan, which the scan owner takes without any check.
GuardHold TakeWaitingGuard(bool owner_skips);
GuardHold TakeCalibrationGuard();
GuardHold TakeImmediateGuard();
GuardHold TakeGuardUnchecked();  // TestScanner and StopScan

// Opens the scan for this process (SetScanParameter, under the guard): ErrBusy when this
// process already owns a scan or another scan is open. CloseScan ends it (StopScan, or a
// failed SetScanParameter or StartScan); it does nothing when this process owns no scan.
Result OpenScan();
void CloseScan();

// Takes the shares of processes that died holding the guard or an open scan out of the
// counts. True when anything was taken out.
bool ReclaimDeadHolders();

}  // namespace kt
