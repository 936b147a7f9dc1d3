// How the embedded virtual scanner sees time. The tool gives it real time (embedded_timing.cpp);
// a test build of the tool links the driver's virtual clock in its place, so that every step of
// a scan happens at the same virtual moment however busy the machine is.
#pragma once

#include <functional>

#include "sim/sim_time.h"
#include "sim/wire_server.h"

namespace ktscan_cli {

struct EmbeddedTiming {
    ktsim::SimTime time;
    // Wraps the chip's handler of each connection (empty: the handler as it is).
    std::function<ktsim::MessageHandler(ktsim::MessageHandler)> serve;
};

EmbeddedTiming EmbeddedScannerTiming();

// Runs `wait`, a blocking wait on something other than the driver (a server waiting for its
// end), so that a test build on the driver's virtual clock lets time run meanwhile.
void WaitOutsideDriver(const std::function<void()>& wait);

}  // namespace ktscan_cli
