// The system's text for a Windows error code (GetLastError), without the trailing period.
#pragma once

#include <windows.h>

#include <string>

namespace ktscan_cli {

std::string SystemMessage(DWORD code);

}  // namespace ktscan_cli
