// `ktscan buttons --exec`: the user's command run through the system's command interpreter.
#pragma once

#include <string>

namespace ktscan_cli {

// The interpreter that runs the command, as the help names it.
const char* ShellName();

// Runs `command` with KTSCAN_BUTTON=`button` in its environment; its exit status (or the
// system's code when it did not run to an exit).
int RunButtonCommand(const std::string& command, int button);

}  // namespace ktscan_cli
