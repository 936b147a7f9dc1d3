/*
 * Runs a command through std::system after putting the button number in this process's own
 * environment, which the child inherits.
 */
#include "shell_command.h"

#include <sys/wait.h>

#include <cstdlib>

namespace ktscan_cli {

const char* ShellName() { return "/bin/sh"; }

int RunButtonCommand(const std::string& command, int button) {
    setenv("KTSCAN_BUTTON", std::to_string(button).c_str(), 1);
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : status;
}

}  // namespace ktscan_cli
