// The module-wide state: SharedState lives in the section shared by every process that loads
// the module; ProcessState is private to this process. SharedState holds no pointers and its
// counters are lock-free atomics, so it means the same in every process's mapping.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "api/guard_holders.h"
#include "api/info_state.h"
#include "calib/calib_state.h"
#include "control/control_state.h"
#include "engine/engine_shared.h"
#include "link/link_state.h"
#include "setup/scan_plan.h"

namespace kt {

// Lamp data and shading stores, cleared by the first process to attach.
constexpr size_t kCalibrationStoreSize = 61367;
// Bytes 0.. hold the two host-side ShadingStores (type 4 first, then type 8), each of three
// banks of 10218 bytes; the lamp data records follow them.
constexpr size_t kShadingStoreBankBytes = 10218;
constexpr size_t kShadingStoreBanks = 3;
constexpr size_t kShadingStoreBytes = kShadingStoreBanks * kShadingStoreBankBytes;
constexpr size_t kShadingStoreCount = 2;
struct CalibrationStore {
    uint8_t bytes[kCalibrationStoreSize];
    uint8_t* ShadingStore(size_t index) { return bytes + index * kShadingStoreBytes; }
};
static_assert(kShadingStoreCount * kShadingStoreBytes <= kCalibrationStoreSize);

// Scan state of the scan setup, engine, calibration and shading code; cleared by the power-up
// reset of the scan state.
struct ScanStateBlock {
    ControlScanState control;  // first: SensorStartPixel, ScanOriginOffset, StripOffset
    InfoShared info;
    ScanSetupState setup;
    EngineShared engine;
};
static_assert(std::is_trivially_copyable_v<ScanStateBlock>);  // zeroed as bytes by the reset

struct SharedState {
    std::atomic<int32_t> AttachCount;
    std::atomic<int32_t> BusyCount;
    std::atomic<int32_t> ScanOpenCount;
    std::atomic<uint16_t> InitializationCount;
    std::atomic<uint32_t> FeatureWord;  // 0 until the first full power-up
    GuardHolders holders;               // who holds BusyCount and ScanOpenCount
    CalibrationStore calibration_store;
    ScanStateBlock scan;
    LinkShared link;
};
static_assert(std::is_standard_layout_v<SharedState>);
static_assert(std::atomic<int32_t>::is_always_lock_free &&
              std::atomic<uint16_t>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free);

struct ProcessState {
    std::atomic<uint32_t> LastError;  // written by host threads and the reader thread
    bool ScanOwner;
    LinkProcess link;
    ControlProcess control;
    ScanSetupProcess setup;
    CalibrationProcess calib;
};

// The state of this module instance. Valid from process attach on (before it, and when the
// shared section cannot be mapped, a process-private SharedState stands in).
SharedState& Shared();
ProcessState& Process();

// Process attach and detach, as the loader's entry point runs them (reasons 1 and 0).
int32_t ProcessAttach();
int32_t ProcessDetach();

// Moves this process to the section of the scanner at `device_path` (FindScannerEx, once the
// device is open): the scanners' own sections keep two scanners from sharing chip state or the
// guard. When the scanner's section cannot be set up the current one stays in use.
void UseScannerSection(const char* device_path);

}  // namespace kt
