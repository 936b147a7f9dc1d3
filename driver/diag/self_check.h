// Register and memory self-tests of the controller board: the register table written and read
// back, then the patterns 0xAA and 0x55 through the three gamma banks and both kinds of channel
// memory. PCBCheck reports the failing stage, SelfCheck the failing operation's code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace kt {

// PCBCheck's stage values.
constexpr uint16_t kStagePassed = 0;
constexpr uint16_t kStageRegisters = 1;     // stopping the chip or WriteVerifyRegisters
constexpr uint16_t kStageGamma = 2;         // gamma banks
constexpr uint16_t kStageChannelKind1 = 3;  // channel memories of kind 1
constexpr uint16_t kStageChannelKind0 = 4;  // channel memories of kind 0
constexpr uint16_t kStageAllocation = 1001;

struct SelfCheckOutcome {
    uint16_t stage;  // kStage*
    Result code;     // 0, or the failing operation's code
};

// Runs the stages in order and stops at the first failure. Leaves the gamma banks and channel
// memories holding 0x55, so a scan needs its tables loaded again (StartScan does).
SelfCheckOutcome RunSelfCheck();

// True when the first `count` bytes of a and b are equal.
bool CompareBytes(const uint8_t* a, const uint8_t* b, size_t count);

}  // namespace kt
