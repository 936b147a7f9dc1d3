// Finding scanners for the command line: `ktscan list` (and `scan -L`), the first real scanner
// that `scan` uses without -d, and why a device did not open.
#pragma once

#include <string>

namespace ktscan_cli {

int RunList(int argc, char** argv);

// The name of the first USB scanner the device list names, or empty. When empty, `why_none`
// says what was looked for and why nothing was found (left empty where this platform does not
// look for scanners).
std::string FirstRealScanner(std::string* why_none);

// The help's paragraph on -d and the default scanner (MainHelp), and the text after
// "-d, --device NAME" in the scan help: the names this platform's scanners go by.
const char* DeviceNamesHelp();
const char* DeviceOptionHelp();

// Why `path` cannot be opened now (the system's reason, or what is wrong with it); empty when
// it opens.
std::string DeviceOpenProblem(const std::string& path);

// Why the scanner at `path` ended a link that had opened, where it says so: what a ktscan-sim
// daemon that cannot serve one more driver answers a new connection. Empty when it serves one.
std::string LinkRefusal(const std::string& path);

// When something outside the driver holds the interface of the USB scanner `path` names (another
// program, or a kernel driver bound to it), what holds it, in words; otherwise empty.
std::string ForeignHolderOf(const std::string& path);

}  // namespace ktscan_cli
