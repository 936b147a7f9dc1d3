// Ctrl-C and termination requests. The signals are blocked in every thread (so no transfer of
// the driver or the virtual scanner is ever cut short by one) and taken by one watcher thread,
// which only sets a flag; the loops of the tool act on the flag.
#pragma once

#include <functional>

namespace ktscan_cli {

// Call first in main, before any thread exists.
void InstallInterruptHandlers();
bool Interrupted();
// The exit status for the request that interrupted the tool: 128 + the signal's number (130 for
// SIGINT, 143 for SIGTERM, 129 for SIGHUP), as a shell reports a process the signal ended.
int InterruptExitCode();
// While set, `action` runs on the watcher's thread at the first stop request (at once when one
// has come already): for a call that cannot watch the flag itself. An empty action clears it;
// setting waits for a running action to end.
void SetInterruptAction(std::function<void()> action);

}  // namespace ktscan_cli
