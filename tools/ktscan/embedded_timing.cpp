#include "embedded_timing.h"

namespace ktscan_cli {

// The tool's embedded scanner runs on real time, as the hardware would.
EmbeddedTiming EmbeddedScannerTiming() { return {ktsim::ScaledRealTime(1.0), {}}; }

void WaitOutsideDriver(const std::function<void()>& wait) { wait(); }

}  // namespace ktscan_cli
