// The scan start's carriage feed: from home to the first line of the scan.
#pragma once

#include "base/result.h"

namespace kt {

// Moves the carriage from home by `distance` (the plan's StartDistance, 1/1200 inch); returns 0
// or the first failing step's code.
Result FeedToStart(uint16_t distance);

}  // namespace kt
