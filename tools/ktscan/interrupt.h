// Ctrl-C and termination requests. The signals are blocked in every thread (so no transfer of
// the driver or the virtual scanner is ever cut short by one) and taken by one watcher thread,
// which only sets a flag; the loops of the tool act on the flag.
#pragma once

namespace ktscan_cli {

// Call first in main, before any thread exists.
void InstallInterruptHandlers();
bool Interrupted();

}  // namespace ktscan_cli
