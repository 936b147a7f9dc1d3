#include <cstring>

#include "link/usb_link.h"
#include "platform/shared_section.h"
#include "state/shared_state.h"

namespace kt {
namespace {

// Stands in for the shared section before attach or when it cannot be mapped: the driver then
// works for this process alone instead of failing on every call.
SharedState g_private_shared{};
SharedState* g_shared = &g_private_shared;
ProcessState g_process{};

}  // namespace

SharedState& Shared() { return *g_shared; }
ProcessState& Process() { return g_process; }

// The subsystems' blocks.
std::atomic<uint32_t>& LastErrorCode() { return g_process.LastError; }
LinkShared& SharedLink() { return g_shared->link; }
LinkProcess& LocalLink() { return g_process.link; }
CalibrationStore& SharedCalibrationStore() { return g_shared->calibration_store; }
ControlScanState& SharedControl() { return g_shared->scan.control; }
ControlProcess& LocalControl() { return g_process.control; }
std::atomic<uint32_t>& SharedFeatureWord() { return g_shared->FeatureWord; }
void ZeroScanStateBlock() { std::memset(&g_shared->scan, 0, sizeof g_shared->scan); }
InfoShared& SharedCapabilityCopy() { return g_shared->scan.info; }
ScanSetupState& SharedSetup() { return g_shared->scan.setup; }
ScanSetupProcess& LocalSetup() { return g_process.setup; }
EngineShared& SharedEngine() { return g_shared->scan.engine; }
EngineProcess& Engine() { return g_process.engine; }
CalibrationProcess& LocalCalibration() { return g_process.calib; }
ShadingProcess& Shading() { return g_process.shading; }
CalibrationRunProcess& LocalCalibrationRun() { return g_process.calibration_run; }

int32_t ProcessAttach() {
    void* base = nullptr;
    bool first = false;
    if (platform::AttachSharedSection(sizeof(SharedState), &base, &first))
        g_shared = static_cast<SharedState*>(base);
    SharedState& s = Shared();
    if (s.AttachCount.fetch_add(1) + 1 == 1) {
        std::memset(&s.calibration_store, 0, sizeof s.calibration_store);
        s.InitializationCount.store(0);
    }
    return 1;
}

int32_t ProcessDetach() {
    CloseScannerDevice();
    Shared().AttachCount.fetch_sub(1);
    platform::DetachSharedSection();
    return 1;
}

}  // namespace kt
