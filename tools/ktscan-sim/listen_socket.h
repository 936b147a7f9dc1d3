// Listening Unix-domain sockets created safely at a path the user chose, and the default
// place of the daemon's sockets.
#pragma once

#include <string>

namespace ktscan_sim {

// Creates a listening socket of `type` (SOCK_SEQPACKET or SOCK_STREAM) bound to `path` with
// mode 0600. An existing file there is removed only when it is a socket owned by this user
// that nobody listens on any more; anything else is an error. Returns the descriptor or -1
// with `error` set; `in_use` (if given) tells whether a running server holds the path.
int ListenAt(const std::string& path, int type, std::string* error, bool* in_use = nullptr);

// The directory of the default sockets: $XDG_RUNTIME_DIR/ktscan, else /tmp/ktscan-UID; created
// 0700 when missing and refused unless it is a directory of this user closed to others.
// Returns false with `error` set.
bool DefaultSocketDir(std::string* dir, std::string* error);

}  // namespace ktscan_sim
