// The self-test exports. Neither takes the busy guard: the host runs them only while nothing
// else uses the scanner.
#include "api/export_result.h"
#include "diag/self_check.h"
#include "ktscan/ktscan.h"

// The failing stage instead of 1/0; LastError is not touched.
KTSCAN_API uint16_t PCBCheck(void) { return kt::RunSelfCheck().stage; }

KTSCAN_API int32_t SelfCheck(void) { return kt::Report(kt::RunSelfCheck().code); }
