// Windows' clock: the tick count and sleeps of the system, a performance counter for the
// microseconds.
#include "platform/real_clock.h"

#include <windows.h>

namespace kt::platform::detail {

uint64_t RealMicros() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
    return ticks / frequency * 1'000'000 + ticks % frequency * 1'000'000 / frequency;
}

uint32_t RealTickCount() { return GetTickCount(); }

void RealSleep(uint32_t ms) { Sleep(ms); }

}  // namespace kt::platform::detail
