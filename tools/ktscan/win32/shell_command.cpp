// On Windows the command goes to cmd.exe (the C library's system()).
#include "shell_command.h"

#include <windows.h>

#include <cstdlib>

namespace ktscan_cli {

const char* ShellName() { return "cmd.exe"; }

int RunButtonCommand(const std::string& command, int button) {
    // Both environments: the C library's (which system() passes on) and the process's.
    const std::string value = std::to_string(button);
    _putenv_s("KTSCAN_BUTTON", value.c_str());
    SetEnvironmentVariableA("KTSCAN_BUTTON", value.c_str());
    return std::system(command.c_str());
}

}  // namespace ktscan_cli
