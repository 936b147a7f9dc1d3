// The directory of the calibration cache, per user as Windows' temporary directory is: TMPDIR
// if set (tests and users who want it elsewhere), else $XDG_CACHE_HOME/ktscan/, else
// ~/.cache/ktscan/ (the home from HOME, else the user database). The per-user directory is
// created with mode 0700 when missing; whether the cache can then be used there is left to the
// file's own opening. Always with a trailing slash.
#pragma once

#include <cstddef>
#include <string>

namespace kt::platform {

// Writes the directory and its terminator into out[0..capacity). Returns its length, or 0 when
// it does not fit (nothing is written past capacity).
size_t TempDirectory(char* out, size_t capacity);

// A directory that only this user can write, for state shared between this user's processes
// when /dev/shm cannot hold it: $XDG_RUNTIME_DIR/ktscan, else /run/user/<uid>/ktscan, else the
// per-user cache directory (~/.cache/ktscan). Created with mode 0700; a candidate is used only
// when it and its parent are directories of this user that nobody else can write (never
// through a link). No trailing slash; empty when there is none.
std::string PrivateStateDirectory();

}  // namespace kt::platform
