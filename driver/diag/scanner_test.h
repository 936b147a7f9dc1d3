// The service test routines behind TestScanner. Each returns 0 or the first failure's code.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "control/control_state.h"
#include "setup/scan_plan.h"

namespace kt {

// TestScanner's test numbers.
constexpr uint8_t kTestCarriageEndurance = 0;
constexpr uint8_t kTestLights = 1;
constexpr uint8_t kTestSelfAndPowerUp = 4;
constexpr uint8_t kTestLevels = 5;
constexpr uint8_t kTestFastCycle = 16;
constexpr uint8_t kTestStartChipTest = 17;
constexpr uint8_t kTestStopChip = 18;

// Moves the carriage away and back until the echo register stops echoing, which ends it with
// 0; a transfer failure (dead or closed link) ends it with that code. It has no other way out.
Result CarriageEnduranceTest();
// The full power-up with light calibration, then one move away and back while the link is
// watched; a link check that reads back differently fails with ErrIo. The power-up resets the
// scan state (`setup` keeps its chip revision flag); the light calibration leaves `setup`'s plan
// and `control` as after an initialisation.
Result PowerUpCycleTest(ScanSetupState& setup, ControlScanState& control);
// One fast move away from home and back while the link is watched.
Result FastCycleTest();
// Dark level at home, white level on the reference strip (found from the strip offset in
// `control`); puts back every register it saved and the resolution and mode of `plan`.
Result LevelTest(ScanPlan& plan, const ControlScanState& control);
Result DarkLevelTest();
Result WhiteLevelTest();

}  // namespace kt
