/*
 * Puts the simulated scanner and the driver on one virtual clock. The scanner reads and advances
 * time through the callbacks of VirtualClockTime, while CountingHandler reports the fate of each
 * message to that clock. The fixture resets the driver, switches the clock on, starts the scanner
 * and only then opens it by its path; teardown closes the driver's side first.
 */
#include "virtual_scanner.h"

#include "driver_env.h"
#include "link/usb_link.h"
#include "platform/clock.h"

namespace kt::test {

ktsim::SimTime VirtualClockTime() {
    ktsim::SimTime t;
    t.now_us = [] { return platform::VirtualNowMicros(); };
    t.charge_us = [](uint64_t us) { platform::VirtualCharge(us); };
    t.idle_until_us = [](uint64_t at) { platform::VirtualIdleUntil(at); };
    t.device_silent = [](bool silent) { platform::VirtualDeviceSilent(silent); };
    return t;
}

// The scanner's handler, reporting every handled message to the virtual clock.
ktsim::MessageHandler CountingHandler(ktsim::MessageHandler handler) {
    return
        [handler = std::move(handler)](const ktsim::HostMessage& msg, std::vector<uint8_t>& reply) {
            ktsim::Reaction r = handler(msg, reply);
            // Close and StopReading count as dropped; every other reaction, NoAnswer included,
            // counts as handled.
            if (r == ktsim::Reaction::Close || r == ktsim::Reaction::StopReading)
                platform::VirtualMessagesDropped();
            else
                platform::VirtualMessageHandled();
            return r;
        };
}

// The scanner is declared before the listener, so it exists when its handler is taken and outlives
// the listener's thread.
SimulatedScanner::SimulatedScanner(ktsim::ScannerConfig config)
    : scanner_(VirtualClockTime(), config), listener_(CountingHandler(scanner_.Handler())) {
    platform::VirtualCountDeviceMessages(true);
}

SimulatedScanner::~SimulatedScanner() { platform::VirtualCountDeviceMessages(false); }

ktsim::TraceView SimulatedScanner::Trace() {
    // Lets pending messages finish first, so the trace includes what the driver has already sent.
    listener_.WaitIdle();
    return scanner_.Trace();
}

void VirtualScannerTest::SetUp() {
    ResetDriverState();
    platform::UseVirtualClock(true);
    platform::NowMicros();  // this thread takes part in the clock
    scanner_ = std::make_unique<SimulatedScanner>(Config());
    ASSERT_TRUE(OpenScannerDevice(scanner_->Path().c_str()));
}

void VirtualScannerTest::TearDown() {
    CloseScannerDevice();
    platform::ClockIdleScope idle;  // the scanner's threads may still finish a message
    scanner_.reset();
}

}  // namespace kt::test
