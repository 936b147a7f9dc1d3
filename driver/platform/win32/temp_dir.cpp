#include "platform/temp_dir.h"

#include <windows.h>

namespace kt::platform {

// Windows' temporary directory of the user (it ends in a backslash).
size_t TempDirectory(char* out, size_t capacity) {
    if (out == nullptr || capacity == 0 || capacity > MAXDWORD) return 0;
    DWORD n = GetTempPathA(static_cast<DWORD>(capacity), out);
    if (n == 0 || n >= capacity) return 0;  // n >= capacity: the size it would need
    return n;
}

}  // namespace kt::platform
