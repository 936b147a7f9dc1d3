// The temporary-file directory: TMPDIR if set, else /tmp/, always with a trailing slash.
#pragma once

#include <cstddef>

namespace kt::platform {

// Writes the directory and its terminator into out[0..capacity). Returns its length, or 0 when
// it does not fit (nothing is written past capacity).
size_t TempDirectory(char* out, size_t capacity);

}  // namespace kt::platform
