/*
 * Makes a clock that counts from the call and uses steady time, so a change of the system date
 * never moves it.
 */
#include <chrono>

#include "sim_time.h"

namespace ktsim {

SimTime ScaledRealTime(double speed) {
    // Written as a negation so that NaN also falls back to 1.
    if (!(speed > 0)) speed = 1.0;
    const auto start = std::chrono::steady_clock::now();
    SimTime t;
    t.now_us = [start, speed] {
        auto real = std::chrono::steady_clock::now() - start;
        double us = std::chrono::duration<double, std::micro>(real).count();
        return static_cast<uint64_t>(us * speed);
    };
    t.charge_us = [](uint64_t) {};
    t.idle_until_us = [](uint64_t) {};
    t.device_silent = [](bool) {};
    return t;
}

}  // namespace ktsim
