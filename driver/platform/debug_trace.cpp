/*
 * Formats trace lines for standard error without checking the level itself, so callers test
 * DebugLevel() first.
 */
#include "debug_trace.h"

#include <cstdio>
#include <cstdlib>

namespace kt::platform {

int ReadDebugLevel() {
    const char* v = std::getenv("KTSCAN_DEBUG");
    // Only the first character counts: "10" gives 1, "25" gives 2, and an empty value gives 0.
    if (v == nullptr || v[0] < '1' || v[0] > '9') return 0;
    return v[0] == '1' ? 1 : 2;
}

void TraceCall(const char* function, int32_t result, uint32_t last_error) {
    std::fprintf(stderr, "ktscan: %s -> %d (LastError %u)\n", function, result, last_error);
}

void TraceTransfer(const char* direction, const uint8_t* bytes, size_t count) {
    constexpr size_t kShown = 16;
    char hex[kShown * 3 + 4] = "";
    size_t at = 0;
    // Each byte adds three characters, so 16 bytes bring at to 48.
    for (size_t i = 0; i < count && i < kShown; ++i)
        at += static_cast<size_t>(std::snprintf(hex + at, sizeof hex - at, " %02x", bytes[i]));
    if (count > kShown) std::snprintf(hex + at, sizeof hex - at, " ...");
    std::fprintf(stderr, "ktscan:   %s %zu bytes:%s\n", direction, count, hex);
}

void TraceText(const char* text) { std::fprintf(stderr, "ktscan: %s\n", text); }

}  // namespace kt::platform
