#include <cstring>

#include "link/usb_link.h"
#include "platform/shared_section.h"
#include "state/shared_state.h"

namespace kt {
namespace {

// Stands in for the shared section before attach or when it cannot be mapped: the driver then
// works for this process alone instead of failing on every call.
SharedState g_private_shared{};
std::atomic<SharedState*> g_shared{&g_private_shared};
ProcessState g_process{};

// Counts this process in the section it just attached (`first`: no other process is attached).
// A first attach keeps the scanner's state only when the last process out left it whole: a
// process that ended without leaving (killed, crashed) still counts as attached, and one that
// died inside a call holds the guard. The state then waits for InitializeScanner to compare it
// with the chip. Otherwise the first process clears the calibration store and the
// initialisation count (all of the section when it may hold what a crashed process left).
void Join(SharedState& s, bool first) {
    const bool whole = s.LeftWhole.exchange(0) == kStateLeftWhole;
    if (first) {
        if (whole && s.AttachCount.load() == 0 && s.BusyCount.load() == 0 &&
            s.ScanOpenCount.load() == 0 && s.InitializationCount.load() != 0) {
            std::memset(static_cast<void*>(&s.holders), 0, sizeof s.holders);
            std::memset(static_cast<void*>(&s.scan.engine), 0, sizeof s.scan.engine);
            s.CarriedOver.store(1);
            s.AttachCount.store(1);
            return;
        }
        std::memset(static_cast<void*>(&s), 0, sizeof s);
    }
    if (s.AttachCount.fetch_add(1) + 1 == 1) {
        std::memset(&s.calibration_store, 0, sizeof s.calibration_store);
        s.InitializationCount.store(0);
        s.CarriedOver.store(0);
    }
}

// Whether the state of `s` is worth keeping for the next process: an initialised scanner with no
// guard held and no scan open.
bool WorthKeeping(const SharedState& s) {
    return s.InitializationCount.load() != 0 && s.BusyCount.load() == 0 &&
           s.ScanOpenCount.load() == 0;
}

// Uncounts this process; the last one out says whether it leaves the state whole.
void Leave(SharedState& s) {
    if (s.AttachCount.fetch_sub(1) == 1 && s.BusyCount.load() == 0 && s.ScanOpenCount.load() == 0)
        s.LeftWhole.store(kStateLeftWhole);
}

}  // namespace

SharedState& Shared() { return *g_shared.load(std::memory_order_acquire); }
ProcessState& Process() { return g_process; }

// The subsystems' blocks.
std::atomic<uint32_t>& LastErrorCode() { return g_process.LastError; }
std::atomic<uint8_t>& StartupPhaseWord() { return g_process.StartupPhase; }
LinkShared& SharedLink() { return Shared().link; }
LinkProcess& LocalLink() { return g_process.link; }
CalibrationStore& SharedCalibrationStore() { return Shared().calibration_store; }
ControlScanState& SharedControl() { return Shared().scan.control; }
ControlProcess& LocalControl() { return g_process.control; }
std::atomic<uint32_t>& SharedFeatureWord() { return Shared().FeatureWord; }
void ZeroScanStateBlock() { std::memset(&Shared().scan, 0, sizeof(SharedState::scan)); }
InfoShared& SharedCapabilityCopy() { return Shared().scan.info; }
ScanSetupState& SharedSetup() { return Shared().scan.setup; }
ScanSetupProcess& LocalSetup() { return g_process.setup; }
EngineShared& SharedEngine() { return Shared().scan.engine; }
EngineProcess& Engine() { return g_process.engine; }
CalibrationProcess& LocalCalibration() { return g_process.calib; }
ShadingProcess& Shading() { return g_process.shading; }
CalibrationRunProcess& LocalCalibrationRun() { return g_process.calibration_run; }

int32_t ProcessAttach() {
    void* base = nullptr;
    bool first = false;
    if (platform::AttachSharedSection(sizeof(SharedState), &base, &first))
        g_shared.store(static_cast<SharedState*>(base), std::memory_order_release);
    Join(Shared(), first);
    return 1;
}

int32_t ProcessDetach() {
    CloseScannerDevice();
    platform::KeepSectionWhenLeft(WorthKeeping(Shared()));
    Leave(Shared());
    platform::DetachSharedSection();
    return 1;
}

bool UseScannerSection(const char* device_path) {
    void* base = nullptr;
    bool first = false;
    SharedState& current = Shared();
    platform::KeepSectionWhenLeft(WorthKeeping(current));
    // Never a state of its own, nor the section of the scanner used before: both would let
    // this scanner be driven by two processes at once.
    if (!platform::AttachDeviceSection(sizeof(SharedState), device_path, &base, &first))
        return false;
    SharedState* next = static_cast<SharedState*>(base);
    if (next == &current) return true;
    if (&current != &g_private_shared) Leave(current);
    g_shared.store(next, std::memory_order_release);
    Join(*next, first);
    // The scanner left is unmapped unless a guard hold of another thread still refers to it.
    if (g_process.HoldsInFlight.load(std::memory_order_acquire) == 0) platform::UnmapLeftSections();
    return true;
}

}  // namespace kt
