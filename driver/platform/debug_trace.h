// The debug trace for people with real hardware, chosen by KTSCAN_DEBUG when the library is
// loaded: 1 prints every export call with its result and error code to standard error, 2 also
// every transfer (direction, length, the first bytes in hex). Off by default; then each call
// costs one test of a constant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kt::platform {

int ReadDebugLevel();  // KTSCAN_DEBUG as 0, 1 or 2
inline int DebugLevel() {
    static const int level = ReadDebugLevel();
    return level;
}

void TraceCall(const char* function, int32_t result, uint32_t last_error);
void TraceTransfer(const char* direction, const uint8_t* bytes, size_t count);
void TraceText(const char* text);

}  // namespace kt::platform
