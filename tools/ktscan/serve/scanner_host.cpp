/*
 * Keeps one scanner session for the server and opens it on demand. Ready does nothing while a
 * session is held, so a scanner that went away is noticed only after Lost has dropped it.
 */
#include "scanner_host.h"

namespace ktscan_serve {

bool ScannerHost::Ready(std::string* reason) {
    if (session_) return true;
    // Session::Open says on standard error (the server's log) what went wrong.
    session_ = ktscan_cli::Session::Open(options_, true);
    if (session_) return true;
    *reason = options_.Simulated()
                  ? "the virtual scanner could not be started (see the server's log)"
                  : ktscan_cli::DeviceFailureReason(options_.device);
    return false;
}

void ScannerHost::BreakLinkAt(long line) {
    // The flag outlives the session, so a session opened after the break is not cut again. A
    // negative sim_fail_after turns this off.
    if (link_broken_ || options_.sim_fail_after < 0 || line != options_.sim_fail_after) return;
    if (!session_ || !session_->Embedded()) return;
    link_broken_ = true;
    session_->Embedded()->Disconnect();
}

std::string ScannerHost::Label() const {
    if (session_ && !session_->Embedded()) return session_->DevicePath();
    return options_.Simulated() ? "the virtual scanner" : options_.device;
}

}  // namespace ktscan_serve
