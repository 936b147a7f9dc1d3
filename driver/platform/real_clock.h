// The system's own clock, under the driver's one clock (clock.h) when it runs on real time.
#pragma once

#include <cstdint>

namespace kt::platform::detail {

uint64_t RealMicros();     // monotonic microseconds
uint32_t RealTickCount();  // the system tick count in milliseconds, wrapping
void RealSleep(uint32_t ms);

}  // namespace kt::platform::detail
