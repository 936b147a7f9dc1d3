// The two upload steps that put the gamma and shading tables of a scan into the chip.
#pragma once

#include "base/result.h"
#include "control/control_state.h"
#include "setup/scan_plan.h"
#include "shading/shading_state.h"

namespace kt {

// Threshold (line art) and inversion of `tables` as the request and plan of `setup` ask, then
// each table the scan uses into its gamma bank, each read back and compared before the next one
// is written.
Result UploadGammaTables(const ScanSetupState& setup, GammaTableSet& tables);
// The part of the dark and white tables of `shading` from the scan window's first entry to the
// end of the line into the banks the scan of `plan` uses (three for colour, else one).
Result UploadShadingTables(const ScanPlan& plan, const ShadingProcess& shading);

}  // namespace kt
