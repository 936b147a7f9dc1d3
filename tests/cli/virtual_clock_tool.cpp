// ktscan on the driver's virtual clock, for the tests that judge images: the tool's own sources
// with the driver linked in statically and the embedded virtual scanner on the same clock as
// the driver, so a scan goes through the same steps at the same virtual times whatever the
// machine's load. (On real time, a host-timed stop such as the one that parks the carriage off
// the home sensor comes later on a busy machine, and the page starts a few motor steps lower.)
#include <cstdlib>

#include "embedded_timing.h"
#include "ktscan/ktscan.h"
#include "platform/clock.h"
#include "virtual_scanner.h"

int ktscan_main(int argc, char** argv);

namespace ktscan_cli {

EmbeddedTiming EmbeddedScannerTiming() {
    return {kt::test::VirtualClockTime(), [](ktsim::MessageHandler handler) {
                return kt::test::CountingHandler(std::move(handler));
            }};
}

void WaitOutsideDriver(const std::function<void()>& wait) {
    kt::platform::ClockIdleScope idle;
    wait();
}

}  // namespace ktscan_cli

namespace {

int g_module;  // stands for the module base the shared library's loader would pass

void Detach() { DllMain(&g_module, 0, nullptr); }

}  // namespace

int main(int argc, char** argv) {
    // Before any thread uses the clock: the process attaches as a loaded library would.
    kt::platform::UseVirtualClock(true);
    kt::platform::VirtualCountDeviceMessages(true);
    kt::platform::NowMicros();  // the main thread takes part in the clock
    DllMain(&g_module, 1, nullptr);
    std::atexit(Detach);
    return ktscan_main(argc, argv);
}
