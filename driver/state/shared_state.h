// The module-wide state, composed from the subsystems' blocks: SharedState lives in the section
// shared by every process that loads the module; ProcessState is private to this process.
// SharedState holds no pointers and its counters are lock-free atomics, so it means the same in
// every process's mapping. Only the exports and tests include this file: a subsystem reaches its
// own blocks through the accessors its block header declares (SharedLink(), SharedSetup(),
// Engine(), ...), which state.cpp defines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/last_error.h"
#include "base/startup_phase.h"
#include "calib/calib_state.h"
#include "calibration_run/calibration_run_state.h"
#include "control/calibration_store.h"
#include "control/control_state.h"
#include "engine/engine_shared.h"
#include "engine/engine_state.h"
#include "link/link_state.h"
#include "setup/capability_copy.h"
#include "setup/scan_plan.h"
#include "shading/shading_state.h"
#include "state/guard_holders.h"

namespace kt {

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
    // kStateLeftWhole: the last process out left the scanner's state whole (no guard held, no
    // scan open); cleared by every process that joins.
    std::atomic<uint32_t> LeftWhole;
    // 1 from the first attach that kept the scanner's state of an earlier process until
    // InitializeScanner has checked it against the chip.
    std::atomic<uint32_t> CarriedOver;
    GuardHolders holders;  // who holds BusyCount and ScanOpenCount
    CalibrationStore calibration_store;
    ScanStateBlock scan;
    LinkShared link;
};
static_assert(std::is_standard_layout_v<SharedState>);
static_assert(std::atomic<int32_t>::is_always_lock_free &&
              std::atomic<uint16_t>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free);

constexpr uint32_t kStateLeftWhole = 0x4B545357;

struct ProcessState {
    std::atomic<uint32_t> LastError;    // written by host threads and the reader thread
    std::atomic<uint8_t> StartupPhase;  // GetStartupPhase
    bool ScanOwner;
    // Guard holds of this process's threads not yet released: a section this process left is
    // unmapped only while none is in flight (a hold remembers the section it raised).
    std::atomic<int32_t> HoldsInFlight;
    LinkProcess link;
    ControlProcess control;
    ScanSetupProcess setup;
    CalibrationProcess calib;
    EngineProcess engine;
    ShadingProcess shading;
    CalibrationRunProcess calibration_run;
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
// guard. False when the scanner's section cannot be set up anywhere: the scanner must then not
// be driven (another process could drive it at the same time), and the current section stays.
bool UseScannerSection(const char* device_path);

}  // namespace kt
