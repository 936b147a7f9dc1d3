// InitializeScanner: brings the scanner to the ready state. A full initialisation (register
// table, power-up sequence, light calibration) runs when the chip was freshly powered (marker
// bit clear) or no process initialised it since the first attach; otherwise the carriage is only
// sent home. The state a scanner's last process left counts as that initialisation when the
// chip's registers still match it.
#include <cstring>

#include "api/busy_guard.h"
#include "api/export_result.h"
#include "base/startup_phase.h"
#include "calib/light_calibration.h"
#include "control/carriage.h"
#include "control/lamps.h"
#include "control/power_up.h"
#include "control/register_table.h"
#include "ktscan/ktscan.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"
#include "shading/cache_file.h"
#include "shading/cache_layout.h"
#include "state/shared_state.h"

namespace kt {
namespace {

Result WriteFirstTable() {
    // Variant A always: ModelVariant may still be unset in this process.
    for (unsigned r = 0x03; r <= 0x5E; ++r) {
        if (r == reg::Command || r == reg::Reserved28 || r == reg::PowerBits1 ||
            r == reg::PowerBits2)
            continue;
        if (Result e = WriteReg(static_cast<uint8_t>(r), kRegisterTableA[r])) return e;
    }
    if (Result r = ClearHighRegisters()) return r;
    if (Result r = WriteReg(reg::PowerBits1, 0x94)) return r;
    if (Result r = WriteReg(reg::PowerBits2, 0x19)) return r;
    return AbortChipOperation();
}

Result SettleRunningOperation() {
    uint8_t v = 0;
    if (Result r = ReadReg(reg::Command, v)) return r;
    if (v & bits::TestOrAbort) return AbortChipOperation();
    // A capture still running here was left by a scan or calibration whose link failed (no
    // scan can be open while this runs): its data is never read, so it never ends by itself.
    if ((v & bits::MoveOrScan) == cmd::Capture) return StopOperation();
    if (v & bits::MoveOrScan) return WaitMotorIdle();
    return Ok;
}

// Read, wait, write back with `set` bits set and `clear` bits cleared.
Result ModifyPowerBits(uint8_t reg, uint8_t set, uint8_t clear, uint8_t& value) {
    if (Result r = ReadReg(reg, value)) return r;
    platform::SleepMs(30);
    value = static_cast<uint8_t>((value | set) & ~clear);
    return WriteReg(reg, value);
}

Result PowerBitSequence() {
    uint8_t v = 0;
    if (Result r = ModifyPowerBits(reg::PowerBits1, 0x80, 0, v)) return r;
    platform::SleepMs(30);
    if (Result r = ModifyPowerBits(reg::PowerBits2, 0, 0x08, v)) return r;
    platform::SleepMs(50);
    if (Result r = ModifyPowerBits(reg::PowerBits2, 0x80, 0, v)) return r;
    if (Result r = WriteReg(reg::PowerBits2, v)) return r;
    platform::SleepMs(100);
    if (Result r = ModifyPowerBits(reg::PowerBits1, 0, 0x80, v)) return r;
    platform::SleepMs(30);
    if (Result r = SetIdleBits(kIdleClear)) return r;
    if (Result r = WriteReg(reg::PowerBits1, 0x16)) return r;
    if (Result r = WriteReg(reg::PowerBits0, 0x66)) return r;
    platform::SleepMs(10);
    return Ok;
}

Result FullInitialization() {
    SharedState& s = Shared();
    SetStartupPhase(kPhasePoweringUp);
    if (Result r = PowerUpSequence()) return r;
    ResetScanState();
    // The reset clears the scan state the flag lives in; this chip still has the revision
    // that InitializeScanner assumes.
    s.scan.setup.ChipRevisionFlag = 1;
    SetStartupPhase(kPhaseWarmingLights);
    if (Result r = CalibrateLightAndStrip(s.scan.setup.plan, s.scan.control)) return r;
    s.InitializationCount.store(static_cast<uint16_t>(s.InitializationCount.load() + 1));
    if (Result r = MarkChipInitialized()) return r;
    return SetLampsIdle();
}

Result Initialize() {
    // A directory too long for the file's name leaves the path empty: the scans calibrate in
    // memory, as with any cache that cannot be made.
    char path[kCacheFilePathSize] = {};
    if (!BuildCachePath(path, LocalLink().DeviceHandle.lasting_identity)) path[0] = '\0';
    SharedState& s = Shared();
    const bool first = s.InitializationCount.load() == 0;
    SetStartupPhase(kPhasePoweringUp);
    if (Result r = first ? WriteFirstTable() : SettleRunningOperation()) return r;
    if (Result r = StopOperation()) return r;
    if (Result r = PowerBitSequence()) return r;
    s.scan.setup.ChipRevisionFlag = 1;
    LocalControl().ModelVariant = kVariantA;
    platform::SleepMs(10);
    if (Result r = LoadRegs20And21()) return r;
    uint8_t fresh = 0;
    if (Result r = ChipNeedsInit(fresh)) return r;
    // The scanner's state an earlier process left is used only while the chip still holds
    // every register as that state says it was written.
    if (s.CarriedOver.exchange(0) != 0 && fresh == 0) {
        bool same = false;
        if (Result r = ChipHoldsShadow(same)) return r;
        if (!same) s.InitializationCount.store(0);
    }
    if (fresh == 1 || s.InitializationCount.load() == 0) {
        if (Result r = FullInitialization()) {
            // Whatever failed, the lights are not left burning.
            (void)SetLampsIdle();
            return r;
        }
    } else {
        SetStartupPhase(kPhaseHoming);
        if (Result r = ReturnHome()) return r;
        if (Result r = WaitMotorIdle()) return r;
    }
    if (Result r = SetIdleBits(kIdleSet)) return r;
    std::memcpy(Shading().CacheFilePath, path, sizeof path);
    return Ok;
}

}  // namespace
}  // namespace kt

KTSCAN_API int32_t InitializeScanner(void) {
    return kt::Shielded([] {
        kt::GuardHold guard = kt::TakeWaitingGuard(false);
        if (!guard.Held()) return kt::Report(guard.Status(), "InitializeScanner");
        kt::StartupPhaseScope phase;
        return kt::Report(kt::Initialize(), "InitializeScanner");
    });
}
