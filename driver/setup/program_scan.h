// Turning an accepted scan record into the scan plan and the scan values of the register set.
// Almost nothing goes to the chip here: StartScan writes the prepared bank.
#pragma once

#include "base/result.h"
#include "control/control_state.h"
#include "ktscan/ktscan.h"
#include "setup/capability_copy.h"
#include "setup/scan_plan.h"

namespace kt {

// `record` is SetScanParameter's validated working copy (mode substitutions applied); its
// PixelsPerLine and LineCount are written. Writes the plan and clears the host block size in
// `setup` (keeping its request flags), sets the window offset and near-top start in `local`,
// reads the scan origin and the sensor start from
// `control` and fills `capability` once. Before the first power-up
// reset of the section it resets the whole scan state first. Called under the busy guard.
Result ProgramScan(ScanParameter& record, ScanSetupState& setup, ScanSetupProcess& local,
                   const ControlScanState& control, InfoShared& capability);

}  // namespace kt
