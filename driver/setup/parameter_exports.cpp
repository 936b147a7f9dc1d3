// Exports around the scan record: defaults, the last record, the host's block size and the
// size of the scan. None takes the busy guard; they touch per-process memory or single shared
// words only.
#include "ktscan/ktscan.h"
#include "setup/scan_parameter.h"
#include "setup/scan_plan.h"

KTSCAN_API int32_t ResetScanner(ScanParameter* record) {
    ScanParameter defaults = kt::DefaultScanParameter();
    *record = defaults;
    kt::LocalSetup().LastScanParameter = defaults;
    return 1;
}

KTSCAN_API int32_t ResetScannerParameter(ScanParameter* record) { return ResetScanner(record); }

KTSCAN_API int32_t GetScanParameter(ScanParameter* record) {
    *record = kt::LocalSetup().LastScanParameter;
    return 1;
}

KTSCAN_API int32_t SetScanBlockSizes(uint32_t size) {
    kt::SharedSetup().request.HostBlockSize = size;
    return 1;
}

KTSCAN_API int32_t GetDataStatus(DataStatus* status) {
    const kt::ScanPlan& plan = kt::SharedSetup().plan;
    uint8_t mode = kt::LocalSetup().LastScanParameter.Mode;
    bool colour = mode == kt::kModeColour || mode == kt::kModeColourResampled;
    status->LineBytes = colour ? plan.ReportedLineBytes * 3 : plan.ReportedLineBytes;
    status->Lines = plan.ReportedLines;
    status->TotalBytes = status->LineBytes * status->Lines;
    return 1;
}
