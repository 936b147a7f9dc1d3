// Writing the trace file at exit, as the command line writes its output: a symbolic link of
// another user in a shared sticky directory is not followed, and a file that is not this user's
// is never truncated. The text goes to a new file beside the target that then replaces it.
#pragma once

#include <string>

namespace ktscan_sim {

// False with the reason in `error`.
bool WriteTraceFile(const std::string& path, const std::string& text, std::string* error);

}  // namespace ktscan_sim
