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

// Counts this process in the section it just attached; the first process clears the
// calibration store and the initialisation count.
void Join(SharedState& s) {
    if (s.AttachCount.fetch_add(1) + 1 == 1) {
        std::memset(&s.calibration_store, 0, sizeof s.calibration_store);
        s.InitializationCount.store(0);
    }
}

}  // namespace

SharedState& Shared() { return *g_shared.load(std::memory_order_acquire); }
ProcessState& Process() { return g_process; }

// The subsystems' blocks.
std::atomic<uint32_t>& LastErrorCode() { return g_process.LastError; }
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
    Join(Shared());
    return 1;
}

int32_t ProcessDetach() {
    CloseScannerDevice();
    Shared().AttachCount.fetch_sub(1);
    platform::DetachSharedSection();
    return 1;
}

void UseScannerSection(const char* device_path) {
    void* base = nullptr;
    bool first = false;
    SharedState& current = Shared();
    // A scanner whose section cannot be set up (an object of that name others could reach) gets
    // the module's own, where every process in that case meets and shares a guard; never the
    // section of the scanner used before, whose other users would get this one's chip state.
    SharedState* next = &g_private_shared;
    if (platform::AttachDeviceSection(sizeof(SharedState), device_path, &base, &first) ||
        platform::AttachDeviceSection(sizeof(SharedState), nullptr, &base, &first))
        next = static_cast<SharedState*>(base);
    if (next == &current) return;
    if (&current != &g_private_shared) current.AttachCount.fetch_sub(1);
    g_shared.store(next, std::memory_order_release);
    Join(*next);
}

}  // namespace kt
