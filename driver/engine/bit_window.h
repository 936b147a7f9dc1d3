// Cutting a window out of a line of one-bit pixels: bits offset..offset+count-1 of the first
// `available` bits become bits 0..count-1 (bits past `available` read as 0, the last byte's
// unused bits are 0). The arithmetic that depends only on the sizes is done once, so a scan
// cuts every line of a run with the same window at little more than the cost of the loads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kt {

struct BitWindow {
    uint32_t first = 0, shift = 0;  // the window's first input byte and bit in it
    uint32_t inBytes = 0;           // input bytes holding the available bits
    uint32_t outBytes = 0;          // output bytes holding the present bits
    uint32_t present = 0;           // window bits there are in the input
    uint32_t total = 0;             // output bytes of the window
    uint32_t words8 = 0;            // 8-byte steps (from 9 input bytes), then
    uint32_t words7 = 0;            // 7-byte steps (from an 8-byte load) inside the input
};

inline BitWindow PlanBitWindow(size_t lineBytes, uint32_t available, uint32_t offset,
                               uint32_t count) {
    BitWindow w;
    available = static_cast<uint32_t>(std::min<size_t>(available, lineBytes * 8));
    count = static_cast<uint32_t>(std::min<size_t>(count, lineBytes * 8));
    w.present = offset < available ? std::min(count, available - offset) : 0;
    w.first = offset / 8;
    w.shift = offset % 8;
    w.inBytes = (available + 7) / 8;
    w.outBytes = (w.present + 7) / 8;
    w.total = (count + 7) / 8;
    // Step k writes output bytes j..j+7 from input bytes first+j..first+j+8 (j = 8k), the
    // 7-byte steps output j..j+6 from first+j..first+j+7: all of them inside the input.
    const auto inside = [&](uint32_t j) {
        return w.inBytes > w.first + j ? w.inBytes - w.first - j - 1 : 0u;
    };
    w.words8 = std::min(w.outBytes / 8, inside(0) / 8);
    const uint32_t j = 8 * w.words8;
    w.words7 = std::min((w.outBytes - j) / 7, inside(j) / 7);
    return w;
}

// Output byte j is made of input bytes first + j and first + j + 1, read before byte j is
// written and never before it: `out` may be `line` itself.
inline void CutBitWindow(const BitWindow& w, uint8_t* out, const uint8_t* line) {
    const uint8_t* p = line;
    const uint32_t first = w.first, shift = w.shift;
    uint32_t j = 0;
    for (uint32_t k = 0; k < w.words8; ++k, j += 8) {
        uint64_t word;
        std::memcpy(&word, p + first + j, 8);
        const uint64_t next = p[first + j + 8];
        word = __builtin_bswap64((__builtin_bswap64(word) << shift) | (next >> (8 - shift)));
        std::memcpy(out + j, &word, 8);
    }
    for (uint32_t k = 0; k < w.words7; ++k, j += 7) {
        uint64_t word;
        std::memcpy(&word, p + first + j, 8);
        word = __builtin_bswap64(__builtin_bswap64(word) << shift);
        std::memcpy(out + j, &word, 7);
    }
    const auto in = [&](uint32_t i) -> uint32_t { return i < w.inBytes ? p[i] : 0u; };
    for (; j < w.outBytes; ++j)
        out[j] =
            static_cast<uint8_t>((in(first + j) << shift) | (in(first + j + 1) >> (8 - shift)));
    if (w.present % 8) out[w.present / 8] &= static_cast<uint8_t>(0xFF00u >> (w.present % 8));
    for (j = w.outBytes; j < w.total; ++j) out[j] = 0;
}

}  // namespace kt
