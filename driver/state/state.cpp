#include <cstring>

#include "state/shared_state.h"
#include "link/usb_link.h"
#include "platform/shared_section.h"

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
