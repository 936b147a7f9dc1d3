/*
 * Asks the system for the text of an error code and trims its end so that callers can append to
 * it; with no text left, the number stands in.
 */
#include "win32/system_message.h"

namespace ktscan_cli {

std::string SystemMessage(DWORD code) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 &&
           (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.' || text[n - 1] == ' '))
        --n;
    return n ? std::string(text, n) : "system error " + std::to_string(code);
}

}  // namespace ktscan_cli
