// The few file operations OutputFile's shared part needs from the system: each platform's
// output_file_open.cpp defines them beside its Open.
#pragma once

#include <string>

namespace ktscan_cli {

// "WHAT PATH: " and the system's text for its last error.
std::string SystemReason(const std::string& what, const std::string& path);
// Gives `from` the name `to`, replacing a file there. False with the system's error set.
bool RenameOver(const std::string& from, const std::string& to);
void RemoveFile(const std::string& path);

}  // namespace ktscan_cli
