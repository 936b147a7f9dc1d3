// Listening Unix-domain sockets created safely at a path the user chose.
#pragma once

#include <string>

namespace ktscan_sim {

// Creates a listening socket of `type` (SOCK_SEQPACKET or SOCK_STREAM) bound to `path` with
// mode 0600. An existing file there is removed only when it is a socket owned by this user
// that nobody listens on any more; anything else is an error. Returns the descriptor or -1
// with `error` set.
int ListenAt(const std::string& path, int type, std::string* error);

}  // namespace ktscan_sim
