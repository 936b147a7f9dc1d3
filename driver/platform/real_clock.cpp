/*
 * Built on the steady clock, so changing the wall clock does not move these times.
 */
#include "platform/real_clock.h"

#include <chrono>
#include <thread>

namespace kt::platform::detail {

uint64_t RealMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Keeps the low 32 bits, so it wraps after about 49.7 days.
uint32_t RealTickCount() { return static_cast<uint32_t>(RealMicros() / 1000); }

void RealSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace kt::platform::detail
