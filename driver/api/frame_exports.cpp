// The driver frame's exports: entry point, driver start and end, device opening, status
// queries and raw register access.
#include "api/export_result.h"
#include "ktscan/ktscan.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "link/usb_link.h"
#include "platform/runtime_cleanup.h"
#include "state/shared_state.h"

using kt::LastErrorCode;
using kt::Report;

namespace {
constexpr uint32_t kProcessDetach = 0;
constexpr uint32_t kProcessAttach = 1;
}  // namespace

KTSCAN_API int32_t DllMain(void* instance, uint32_t reason, void* reserved) {
    if (instance == nullptr) return 0;
    if (reason == kProcessAttach) return kt::ProcessAttach();
    if (reason == kProcessDetach) {
        // A host that exits or unloads the module with its scan open: the scan is ended as
        // StopScan would end it (reader stopped, capture ended, carriage home when the link
        // still works, guard given back) before the device closes.
        if (kt::Process().ScanOwner) StopScan();
        kt::ProcessDetach();
        // Unloaded while the process goes on (no reserved pointer): nothing the runtime took
        // for this module may stay behind.
        if (reserved == nullptr) kt::platform::ReleaseRuntimeOnUnload(instance);
        return 1;
    }
    return 1;  // thread attach and detach
}

KTSCAN_API int32_t InitializeDriver(void) { return 1; }

KTSCAN_API int32_t TerminateDriver(void) { return Report(kt::SetIdleBits(kt::kIdleSet)); }

KTSCAN_API int32_t ChooseScanner(void) { return 1; }

KTSCAN_API int32_t FindScannerEx(const char* path) {
    // The open scan belongs to the scanner in use: another one is not opened under it.
    if (kt::Process().ScanOwner) return Report(kt::ErrBusy);
    if (!kt::OpenScannerDevice(path)) return Report(kt::ErrNoDevice);
    // Keyed by the device that opened, not by the name given: "usb" and "usb:BBB:DDD" of one
    // scanner share its section.
    const std::string& identity = kt::LocalLink().DeviceHandle.identity;
    kt::UseScannerSection(identity.empty() ? path : identity.c_str());
    return Report(kt::Ok);
}

KTSCAN_API int32_t GetScannerStatus(uint8_t* status) {
    *status = static_cast<uint8_t>(LastErrorCode().exchange(0) & 0xFF);
    return 1;
}

KTSCAN_API int32_t GetScannerStatusEx(uint8_t* a, uint8_t* b, uint8_t* c, uint32_t* code) {
    *a = 0;
    *b = 0;
    *c = 0;
    *code = LastErrorCode().exchange(0);
    return 1;
}

KTSCAN_API int32_t ReadRegister(uint8_t reg, uint8_t* value) {
    return Report(kt::ReadReg(reg, *value));
}

KTSCAN_API int32_t WriteRegister(uint8_t reg, uint8_t value) {
    return Report(kt::WriteReg(reg, value));
}
