// How the virtual scanner sees time. In-process tests wire these to the driver's virtual clock;
// the daemon uses real time scaled by a factor. The model never reads a clock of its own.
#pragma once

#include <cstdint>
#include <functional>

namespace ktsim {

struct SimTime {
    // Current time in microseconds.
    std::function<uint64_t()> now_us;
    // Bus time of one transaction, charged to the clock by the thread that serves it.
    std::function<void(uint64_t us)> charge_us;
    // The answer just given cannot change before `t_us` (the next scheduled device event, or
    // UINT64_MAX when nothing is scheduled): the clock may fast-forward towards it.
    std::function<void(uint64_t t_us)> idle_until_us;
    // The device has stopped answering (true) or answers again (false): a transfer waiting for
    // it may let virtual time run to its time-out.
    std::function<void(bool silent)> device_silent;
};

// Real time since construction, multiplied by `speed`; charge and idle do nothing.
SimTime ScaledRealTime(double speed);

}  // namespace ktsim
