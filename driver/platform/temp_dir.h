// The directory of the calibration cache, per user as Windows' temporary directory is: TMPDIR
// if set (tests and users who want it elsewhere), else $XDG_CACHE_HOME/ktscan/, else
// ~/.cache/ktscan/ (the home from HOME, else the user database). The per-user directory is
// created with mode 0700 when missing; whether the cache can then be used there is left to the
// file's own opening. Always with a trailing slash.
#pragma once

#include <cstddef>

namespace kt::platform {

// Writes the directory and its terminator into out[0..capacity). Returns its length, or 0 when
// it does not fit (nothing is written past capacity).
size_t TempDirectory(char* out, size_t capacity);

}  // namespace kt::platform
