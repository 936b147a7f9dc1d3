// The driver frame's exports: entry point, driver start and end, device opening, status
// queries and raw register access.
#include "api/device_openers.h"
#include "api/export_result.h"
#include "base/startup_phase.h"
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
    return kt::Shielded([&] {
        if (reason == kProcessAttach) return kt::ProcessAttach();
        if (reason == kProcessDetach) {
            // A host that exits or unloads the module with its scan open: the scan is ended as
            // StopScan would end it (reader stopped, capture ended, carriage home when the link
            // still works, guard given back) before the device closes.
            if (kt::Process().ScanOwner) StopScan();
            kt::SettleKernelDriverBeforeClose();
            kt::ProcessDetach();
            // Unloaded while the process goes on (no reserved pointer): nothing the runtime took
            // for this module may stay behind.
            if (reserved == nullptr) kt::platform::ReleaseRuntimeOnUnload(instance);
            return 1;
        }
        return 1;  // thread attach and detach
    });
}

KTSCAN_API int32_t InitializeDriver(void) { return 1; }

KTSCAN_API int32_t TerminateDriver(void) { return Report(kt::SetIdleBits(kt::kIdleSet)); }

KTSCAN_API int32_t ChooseScanner(void) { return 1; }

KTSCAN_API int32_t FindScannerEx(const char* path) {
    return kt::Shielded([&] {
        // The open scan belongs to the scanner in use: another one is not opened under it.
        if (kt::Process().ScanOwner) return Report(kt::ErrBusy, "FindScannerEx");
        const std::string before = kt::LocalLink().DeviceHandle.lasting_identity;
        kt::SettleKernelDriverBeforeClose();  // the device opened before is closed first
        const bool opened = kt::OpenScannerDevice(path);
        // The cache path belongs to the scanner InitializeScanner built it for: another scanner
        // never uses it (InitializeScanner builds the new one's).
        if (kt::LocalLink().DeviceHandle.lasting_identity != before)
            kt::Shading().CacheFilePath[0] = '\0';
        if (!opened) return Report(kt::ErrNoDevice, "FindScannerEx");
        // Keyed by the device that opened, not by the name given: "usb" and "usb:BBB:DDD" of
        // one scanner share its section.
        const std::string& identity = kt::LocalLink().DeviceHandle.identity;
        if (!kt::UseScannerSection(identity.empty() ? path : identity.c_str())) {
            kt::CloseScannerDevice();
            return Report(kt::ErrNoDevice, "FindScannerEx");
        }
        kt::NoteDeviceOpened();
        return Report(kt::Ok, "FindScannerEx");
    });
}

KTSCAN_API int32_t GetScannerStatus(uint8_t* status) {
    *status = static_cast<uint8_t>(LastErrorCode().exchange(0) & 0xFF);
    return 1;
}

KTSCAN_API int32_t GetStartupPhase(uint8_t* phase) {
    if (phase == nullptr) return Report(kt::ErrBadParameter);
    *phase = kt::StartupPhaseWord().load(std::memory_order_relaxed);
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
