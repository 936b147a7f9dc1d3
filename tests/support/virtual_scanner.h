// The virtual scanner in-process, on the driver's virtual clock, reached through a socket path
// like the daemon's, so tests open it with FindScannerEx (or kt::OpenScannerDevice).
//
//   class MyTest : public kt::test::VirtualScannerTest {};
//   TEST_F(MyTest, Something) {
//       ... call the driver ...
//       auto trace = Trace();                       // every transaction so far
//       EXPECT_EQ(trace.WritesTo(0x26), ...);
//       Sim().InjectFault(ktsim::Fault::Silence(Sim().TransactionCount() + 3));
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "device_listener.h"
#include "platform/clock.h"
#include "sim/virtual_scanner.h"

namespace kt::test {

// The virtual scanner's view of time: the driver's virtual clock.
ktsim::SimTime VirtualClockTime();
// `handler`, reporting every handled message to the virtual clock (as SimulatedScanner serves).
ktsim::MessageHandler CountingHandler(ktsim::MessageHandler handler);

class SimulatedScanner {
  public:
    explicit SimulatedScanner(ktsim::ScannerConfig config = {});
    ~SimulatedScanner();
    ktsim::VirtualScanner& Sim() { return scanner_; }
    const std::string& Path() const { return listener_.Path(); }
    // Waits until everything the driver sent has been handled, then copies the trace.
    ktsim::TraceView Trace();
    void WaitIdle() { listener_.WaitIdle(); }
    // Ends the current connection (the driver sees the peer close).
    void Drop() {
        listener_.DropConnection();
        platform::VirtualMessagesDropped();  // what was still queued is never handled
    }

  private:
    ktsim::VirtualScanner scanner_;
    DeviceListener listener_;  // last: it serves with scanner_'s handler
};

// Fresh driver state, the virtual clock running with this thread taking part, and a virtual
// scanner opened as the process's device. Override Config() for a different scanner.
class VirtualScannerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    virtual ktsim::ScannerConfig Config() const { return {}; }

    ktsim::VirtualScanner& Sim() { return scanner_->Sim(); }
    ktsim::TraceView Trace() { return scanner_->Trace(); }
    SimulatedScanner& Scanner() { return *scanner_; }

    std::unique_ptr<SimulatedScanner> scanner_;
};

}  // namespace kt::test
