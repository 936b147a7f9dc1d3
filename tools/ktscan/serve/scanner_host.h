// The scanner a server owns: opened once and kept ready for the server's whole life (later jobs
// take the quick start), and opened again for the next job when it went away (unplugged, used
// by another process, never found).
#pragma once

#include <memory>
#include <string>

#include "options.h"
#include "session.h"

namespace ktscan_serve {

class ScannerHost {
  public:
    explicit ScannerHost(ktscan_cli::DeviceOptions options) : options_(std::move(options)) {}

    // Opens the scanner and brings it to the ready state unless it is ready; false with the
    // reason for a person.
    bool Ready(std::string* reason);
    // The scanner failed in a way that may mean it is gone: the next Ready() opens it afresh.
    void Lost() { session_.reset(); }
    ktscan_cli::Session* Session() { return session_.get(); }
    // "the virtual scanner" or the device path.
    std::string Label() const;
    // --sim-fail-after: breaks the embedded scanner's link once, when the first page to get
    // this far reaches that line (as an unplugged cable would).
    void BreakLinkAt(long line);

  private:
    ktscan_cli::DeviceOptions options_;
    std::unique_ptr<ktscan_cli::Session> session_;
    bool link_broken_ = false;
};

}  // namespace ktscan_serve
