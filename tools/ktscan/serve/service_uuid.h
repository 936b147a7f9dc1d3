// The server's UUID, the same across restarts: kept in the user's state directory
// ($XDG_STATE_HOME/ktscan, else ~/.local/state/ktscan), one file per scanner served.
#pragma once

#include <string>

namespace ktscan_serve {

// The UUID for `scanner` (a device path or "simulate"), made and stored the first time. When
// the state directory cannot be used, a fresh UUID with the reason in `note`.
std::string ServiceUuid(const std::string& scanner, std::string* note);
// Whether `text` is a UUID in its 8-4-4-4-12 lower-case hex form.
bool IsUuid(const std::string& text);
// A new random UUID (version 4).
std::string NewUuid();

}  // namespace ktscan_serve
