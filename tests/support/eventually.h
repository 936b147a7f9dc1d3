// Waiting in real time for something another thread does, without holding virtual time.
#pragma once

#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace kt::test {

// Until `done` holds. The bound (10 s of real time) only catches a thread that never gets
// there; a loaded machine must not make it fire.
template <typename F>
bool Eventually(F done) {
    platform::ClockIdleScope idle;  // a real-time wait must not hold virtual time
    // A deadline, not a count of sleeps: a short sleep may return at once (Windows).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return done();
}

}  // namespace kt::test
