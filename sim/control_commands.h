// The one-line text commands of the daemon's control socket, executed on a VirtualScanner.
// Every command answers "ok" (sometimes followed by a value) or "error: " and what was wrong.
#pragma once

#include <string>

namespace ktsim {

class VirtualScanner;

// Executes one command line (without its newline). See ControlHelp() for the commands.
std::string ExecuteControlCommand(VirtualScanner& scanner, const std::string& line);
std::string ControlHelp();

}  // namespace ktsim
