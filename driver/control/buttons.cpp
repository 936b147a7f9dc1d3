// Push buttons: the three front-panel buttons show in bits 2..4 of the status register.
// ReadPushButton reports at most one press, nothing while the chip is busy, and nothing within
// two seconds of this process's last reported press.
#include "api/busy_guard.h"
#include "api/export_result.h"
#include "control/device_preparation.h"
#include "control/power_up.h"
#include "ktscan/ktscan.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"
#include "state/shared_state.h"

namespace {

constexpr uint8_t kButtonBits = 0x1C;  // status register bits 2, 3, 4
constexpr uint8_t kPressed = 0x80;
constexpr uint32_t kHoldOffSeconds = 2;

kt::Result ReadButton(ButtonReport& out) {
    kt::SharedState& s = kt::Shared();
    if (s.InitializationCount.load() != 0) {
        uint8_t c = 0;
        if (kt::Result r = kt::ReadReg(kt::reg::Command, c)) return r;
        if (c & kt::bits::TestOrAbort) {
            // A test or abort operation left running: stop it, and have the next
            // InitializeScanner do a full initialisation.
            if (kt::Result r = kt::AbortChipOperation()) return r;
            s.InitializationCount.store(0);
        }
    }
    uint8_t status = 0;
    if (kt::Result r = kt::ReadReg(kt::reg::Status, status)) return r;
    uint32_t& last = kt::LocalControl().LastButtonTime;
    const uint32_t now = static_cast<uint32_t>(kt::platform::CalendarSeconds());
    if (now - last < kHoldOffSeconds) status = 0;
    uint8_t command = 0;
    if (kt::Result r = kt::ReadReg(kt::reg::Command, command)) return r;

    const uint8_t buttons = status & kButtonBits;
    out = ButtonReport{0, 0};
    if (command == 0 && buttons != 0 && buttons != kButtonBits) {
        out.Pressed = kPressed;
        out.Code = (buttons & 0x04) ? 1 : (buttons & 0x08) ? 2 : 4;
        last = now;
    }
    return kt::Ok;
}

}  // namespace

KTSCAN_API int32_t InitialButton(ButtonInfo* info) {
    kt::GuardHold guard = kt::TakeImmediateGuard();
    if (!guard.Held()) return kt::Report(guard.Status());
    info->ButtonCount = 0;
    if (kt::Result r = kt::RestoreTimingRegisters()) return kt::Report(r);
    info->ButtonCount = 3;
    info->Value4 = 1;
    info->Value6 = 4;
    return 1;
}

KTSCAN_API int32_t ReadPushButton(ButtonReport* report) {
    kt::GuardHold guard = kt::TakeImmediateGuard();
    if (!guard.Held()) return kt::Report(guard.Status());
    ButtonReport result{};
    if (kt::Result r = ReadButton(result)) return kt::Report(r);  // no partial report
    *report = result;
    return 1;
}

KTSCAN_API int32_t CheckPushButton(uint32_t) { return 1; }

KTSCAN_API int32_t ResetPushButton(void) { return 1; }
