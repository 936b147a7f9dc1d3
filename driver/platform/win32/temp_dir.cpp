#include "platform/temp_dir.h"

#include <windows.h>

namespace kt::platform {

// Windows' temporary directory of the user (it ends in a backslash), in UTF-8: asked for in wide
// characters, so a name outside the ANSI code page (a user name in Cyrillic) survives; the
// driver's files are opened with the wide-character APIs again (files.cpp).
size_t TempDirectory(char* out, size_t capacity) {
    if (out == nullptr || capacity == 0 || capacity > MAXDWORD) return 0;
    wchar_t wide[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, wide);
    if (n == 0 || n > MAX_PATH) return 0;
    int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, static_cast<int>(n), out,
                                    static_cast<int>(capacity - 1), nullptr, nullptr);
    if (bytes <= 0) return 0;  // does not fit (or no valid UTF-16): nothing usable
    out[bytes] = '\0';
    return static_cast<size_t>(bytes);
}

}  // namespace kt::platform
