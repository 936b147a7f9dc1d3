// SetScanParameter: opens the scan under the busy guard, checks the host's record, applies the
// driver's mode substitutions and has a working copy programmed. A success leaves the scan open
// for this process until StopScan or a failed StartScan; any failure closes it again.
#include "api/busy_guard.h"
#include "api/export_result.h"
#include "link/registers.h"
#include "setup/program_scan.h"
#include "setup/scan_parameter.h"
#include "setup/scan_plan.h"
#include "state/shared_state.h"

namespace {

bool Small(uint16_t r) { return r >= 75 && r <= 150; }

// Steps after the scan was opened; a non-zero result closes it.
kt::Result PrepareScan(const ScanParameter& record, kt::ScanSetupState& setup,
                       kt::ScanSetupProcess& local) {
    if (kt::Result r = kt::SetIdleBits(kt::kIdleClear)) return r;
    if (!kt::ValidateScanParameter(record)) return kt::ErrBadParameter;

    local.LastScanParameter = record;  // as the host passed it
    ScanParameter work = record;
    kt::ScanRequest& request = setup.request;
    if (record.Mode == kt::kModeLineArt) {
        request.LineArt = 1;
        request.ThresholdLevel = record.Threshold;
    } else {
        request.LineArt = 0;
    }
    const bool small = Small(record.XResolution) && Small(record.YResolution) &&
                       record.Mode != kt::kModeColourResampled;
    request.ResampleVertical = record.Mode == kt::kModeColourResampled;
    if (request.ResampleVertical) work.Mode = kt::kModeColour;
    // Gray and line art at 75..150 dpi both ways are scanned in colour and converted.
    request.ColourConversion = kt::kConvertNone;
    if (small && work.Mode < kt::kModeColour) {
        request.ColourConversion =
            record.Mode == kt::kModeGray ? kt::kConvertGray : kt::kConvertLineArt;
        work.Mode = kt::kModeColour;
        work.BitDepth = 24;
    }
    return kt::ProgramScan(work, setup, local, kt::SharedControl(), kt::SharedCapabilityCopy());
}

}  // namespace

KTSCAN_API int32_t SetScanParameter(const ScanParameter* record) {
    kt::GuardHold guard = kt::TakeWaitingGuard(false);
    if (!guard.Held()) return kt::Report(guard.Status());
    if (kt::Result r = kt::OpenScan()) return kt::Report(r);
    kt::Result r = PrepareScan(*record, kt::SharedSetup(), kt::LocalSetup());
    if (r != kt::Ok) kt::CloseScan();  // on success the scan stays open past the guard
    return kt::Report(r);
}
