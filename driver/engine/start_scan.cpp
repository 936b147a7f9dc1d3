// StartScan: the calibration of the setting, the carriage fed to the first line, the scan bank
// and the buffers, the gamma and shading tables in the chip, the chip started and the reader
// thread running. It returns once data flows (or after the data time-out: a scan whose data never
// comes fails later, in ReadScan).
#include "engine/start_scan.h"
#include "api/busy_guard.h"
#include "api/export_result.h"
#include "base/startup_phase.h"
#include "calibration_run/prepare_shading.h"
#include "control/capture.h"
#include "control/carriage.h"
#include "control/motor_level.h"
#include "engine/engine_state.h"
#include "engine/scan_engine.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"
#include "setup/motor_timing.h"
#include "shading/shading_state.h"
#include "shading/shading_upload.h"
#include "state/shared_state.h"

namespace kt {
namespace {

constexpr uint8_t kLevelScan = 0x21;  // motor level keys
constexpr uint8_t kLevelFeed = 0x26;
constexpr uint8_t kFeedDivider = 10;
constexpr uint8_t kStartStepMs = 10;
constexpr uint32_t kFeedSettleMs = 50;

RegisterSetEntry* DividerEntry() { return FindRegisterSetEntry(reg::MoveDivider); }

Result StartScanSteps() {
    ScanStateBlock& scan = Shared().scan;
    ShadingProcess& shading = Shading();
    ScanPlan& plan = scan.setup.plan;
    if (Result r = PrepareShading(scan.setup, LocalSetup(), scan.control, shading)) return r;
    SetStartupPhase(kPhaseMovingToPage);
    platform::SleepMs(kStartStepMs);
    if (Result r = SetMotorLevel(kLevelScan)) return r;
    if (Result r = WriteReg(reg::MoveDivider, kFeedDivider)) return r;
    if (Result r = SetMovePeriod(MovePeriod(0, kFeedDivider))) return r;
    platform::SleepMs(kStartStepMs);
    if (Result r = FindHome()) return r;
    platform::SleepMs(kStartStepMs);
    if (Result r = FeedToStart(plan.StartDistance)) return r;
    platform::SleepMs(kStartStepMs);
    if (Result r = LoadScanValues()) return r;
    if (Result r = WriteReg(reg::PixelProcessing, bits::ProcessingShaded)) return r;
    EngineProcess& engine = Engine();
    if (Result r = BuildKeepMaps(engine, scan.setup)) return r;
    uint32_t block = scan.setup.request.HostBlockSize;
    if (block >= plan.ChipLineBytes)
        plan.RingBudget = block;
    else
        SizeRingBudget(plan);
    if (Result r = AllocateRing(engine, plan)) return r;
    uint8_t flags = 0;
    if (Result r = ReadReg(reg::ScanFlags, flags)) return r;
    if (Result r = WriteReg(reg::ScanFlags, flags & ~bits::ScanProgrammed)) return r;
    if (Result r = StopOperation()) return r;
    if (Result r = UploadShadingTables(plan, shading)) return r;
    if (Result r = UploadGammaTables(scan.setup, scan.control.GammaTables)) return r;
    if (Result r = StopOperation()) return r;
    (void)CountCacheUse(shading);  // a use count that cannot be kept does not stop a scan
    // Set before the command: a write that failed may still have reached the chip.
    std::atomic_ref<uint32_t>(scan.engine.CaptureRunning).store(1);
    if (Result r = WriteReg(reg::Command, cmd::Capture)) return r;
    ResetEngineForScan(engine, scan.engine, plan);
    if (Result r = StartReaderThread(engine)) {
        // The chip is capturing already: ended as a scan is (capture stopped, lamps idle, the
        // carriage sent home), or it would run down the glass with nobody reading.
        (void)EndOfScan();
        return r;
    }
    WaitReaderDataStarted(kImageDataWaitMs);
    return Ok;
}

}  // namespace

Result FeedToStart(uint16_t distance) {
    RegisterSetEntry* divider = DividerEntry();
    uint8_t remembered = divider != nullptr ? divider->scan_value : kFeedDivider;
    if (Result r = WriteReg(reg::MotorControl, 0)) return r;
    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    if (Result r = SetIdleBits(kIdleSet)) return r;
    if (divider != nullptr) divider->scan_value = kFeedDivider;
    if (Result r = WriteReg(reg::MoveDivider, kFeedDivider)) return r;
    if (Result r = SetMotorLevel(kLevelFeed)) return r;
    uint16_t period = MovePeriod(1, kFeedDivider);
    if (Result r = SetMovePeriod(period)) return r;
    if (Result r = WriteReg(reg::StepPeriodHigh, static_cast<uint8_t>(period >> 8))) return r;
    if (Result r = WriteReg(reg::StepPeriodLow, static_cast<uint8_t>(period))) return r;
    if (Result r = WriteReg(reg::MoveDistanceHigh, static_cast<uint8_t>(distance >> 8))) return r;
    if (Result r = WriteReg(reg::MoveDistanceLow, static_cast<uint8_t>(distance))) return r;
    if (Result r = SetMotorLevel(kLevelFeed)) return r;
    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    if (Result r = WriteReg(reg::MotorControl, bits::MotorMove)) return r;
    if (Result r = WriteReg(reg::Command, cmd::MoveDistance)) return r;
    platform::SleepMs(kFeedSettleMs);
    if (Result r = WriteReg(reg::MotorControl, 0)) return r;
    if (Result r = WaitMotorIdleAlt()) return r;
    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    if (Result r = WriteReg(reg::MotorControl, bits::MotorMove)) return r;
    if (Result r = SetIdleBits(kIdleClear)) return r;
    if (divider != nullptr) divider->scan_value = remembered;
    if (Result r = WriteReg(reg::MoveDivider, remembered)) return r;
    return SetMotorLevel(kLevelScan);
}

}  // namespace kt

KTSCAN_API int32_t StartScan(void) {
    kt::ProcessState& p = kt::Process();
    // This process's scan is already started: refused before anything is touched, so the
    // running scan can still be read and stopped (its reader thread keeps using its ring).
    if (p.ScanOwner && kt::platform::ThreadRunning(kt::Engine().ReaderThread))
        return kt::Report(kt::ErrBusy);
    kt::GuardHold guard = kt::TakeWaitingGuard(true);
    if (!guard.Held()) return kt::Report(guard.Status());
    kt::StartupPhaseScope phase;
    // A scan is started only on the scan this process opened with SetScanParameter: without
    // one there is no plan to start.
    kt::Result r = p.ScanOwner ? kt::StartScanSteps() : kt::ErrBadParameter;
    kt::ReleaseShadingTables();
    if (r != kt::Ok) {
        p.LastError.store(r);
        kt::FreeRing();
        kt::FreeKeepMaps();
        kt::CloseScan();
    }
    return r == kt::Ok ? 1 : 0;
}
