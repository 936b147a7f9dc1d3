// Who holds the busy guard and the open scan, one record per process, kept in the shared
// section beside the counts. A process that dies holding either (killed in mid-scan, say)
// cannot give them back; its record lets the next caller that is refused see that the holder
// is gone and take its share out of the counts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kt {

constexpr size_t kGuardHolderSlots = 64;
constexpr uint32_t kHolderClaiming = 0xFFFFFFFFu;  // Pid while a process fills in its record

struct GuardHolder {
    std::atomic<uint32_t> Pid;  // 0: free
    // The process's start time, written before Pid is published (the id alone may be reused).
    std::atomic<uint32_t> StartLow;
    std::atomic<uint32_t> StartHigh;
    std::atomic<int32_t> Busy;   // guard holds of this process, counted in BusyCount
    std::atomic<int32_t> Scans;  // 1 while this process has the scan open (ScanOpenCount)
};

// A process that has the scanner's device open (a scan front end, a button watcher). Kept apart
// from the guard records, which are freed between calls.
constexpr size_t kDeviceOpenerSlots = 64;
struct DeviceOpener {
    std::atomic<uint32_t> Pid;  // 0: free; kHolderClaiming while being filled in
    std::atomic<uint32_t> StartLow;
    std::atomic<uint32_t> StartHigh;
};

struct GuardHolders {
    GuardHolder slot[kGuardHolderSlots];
    DeviceOpener opener[kDeviceOpenerSlots];
    // 1 while a kernel driver that a process of this scanner detached is to be given back (by
    // the last process to close the device).
    std::atomic<int32_t> KernelDriverDetached;
    // 1 once a process opened the device with every opener record taken: who else has it
    // open is then not known, and a detached kernel driver stays detached.
    std::atomic<int32_t> KernelDriverKeep;
};

}  // namespace kt
