// Starting a programmed scan the way the scan start does, for the scan engine's tests: the
// scan opened as SetScanParameter leaves it, the register bank written, keep maps and ring
// allocated, the chip started and the reader thread running. The plan is written directly.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace kt::test {

struct PlanSpec {
    uint16_t chipMode = 2;
    uint16_t chipLineBytes = 0;  // one channel line, the 2 extra bytes included
    uint32_t scanLines = 0;      // lines after the skipped ones, per channel
    uint16_t skipLines = 0;      // every channel line counted
    uint16_t planLineBytes = 0;  // x 3 for colour
    uint32_t planLines = 0;
    uint8_t widthAdjust = 0;
    bool widened = false;
    uint16_t windowOffset = 0, windowPixels = 0, windowBytes = 0;
    uint16_t lineConversion = 0;
    uint8_t colourConversion = 0;
    bool resample = false;
    uint16_t chipYResolution = 300, hostYResolution = 300, chipXResolution = 300;
    uint32_t ringBudget = 4194304;
    bool nearFarEnd = false;
    uint16_t tailWait = 2000;
};

// Writes the plan and scan request of `spec` into the shared state.
void ApplyPlan(const PlanSpec& spec);
// Opens the scan for this process and starts it on the device already opened.
Result StartProgrammedScan();

}  // namespace kt::test
