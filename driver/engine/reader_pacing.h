// How long the reader thread may leave the chip alone: long enough that a chunk worth a
// transfer has arrived, short enough that the chip's buffer never reaches its limit.
#pragma once

#include <cstdint>

#include "setup/scan_plan.h"

namespace kt {

// A wait between empty fill-level polls takes this share of the time the chip needs to fill
// its buffer up to the limit: the buffer is then never more than about a quarter full when the
// thread looks again, even if the operating system wakes it a few times late.
constexpr uint32_t kPollShareOfFill = 8;
// Never longer than this, so a stop request or the end of the scan is seen promptly.
constexpr uint32_t kMaxPollWaitMs = 40;

// The wait in ms (0: poll again at once) for a scan whose carriage moves one line in
// `lineUs` microseconds while the chip makes `bytesPerLine` bytes, with the chip holding the
// carriage at `limitBytes` buffered bytes.
uint32_t ReaderPollWaitMs(double lineUs, uint32_t bytesPerLine, uint32_t limitBytes);

// The same for the scan of `plan` as programmed in the register shadow.
uint32_t ScanPollWaitMs(const ScanPlan& plan);

}  // namespace kt
