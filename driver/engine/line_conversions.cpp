// The in-place work on one line: keep maps, window crop, bit packing, colour interleave and
// the colour-to-gray and colour-to-line-art reductions. Every operation writes each output
// position only after the input it overwrites has been read.
#include <algorithm>
#include <cstring>

#include "engine/scan_engine.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KT_INTERLEAVE_SSSE3 1
#endif

namespace kt {
namespace {

constexpr uint8_t kTopBit = 0x80;

inline uint8_t BitAt(const uint8_t* bytes, uint32_t i) {
    return static_cast<uint8_t>((bytes[i >> 3] >> (7 - (i & 7))) & 1);
}

#if KT_INTERLEAVE_SSSE3
// Byte selectors for one 16-byte output block of 16 interleaved pixels: output byte j of
// block v is channel (16v + j) mod 3 of pixel (16v + j) / 3; 0x80 selects nothing.
struct InterleaveMasks {
    alignas(16) uint8_t m[3][3][16];  // [block][channel][byte]
};

constexpr InterleaveMasks MakeInterleaveMasks() {
    InterleaveMasks t{};
    for (unsigned v = 0; v < 3; ++v)
        for (unsigned ch = 0; ch < 3; ++ch)
            for (unsigned j = 0; j < 16; ++j) {
                unsigned g = 16 * v + j;
                t.m[v][ch][j] = g % 3 == ch ? static_cast<uint8_t>(g / 3) : 0x80;
            }
    return t;
}

constexpr InterleaveMasks kInterleaveMasks = MakeInterleaveMasks();

// Sixteen pixels at a time; returns the pixels done.
__attribute__((target("ssse3"))) uint32_t InterleaveSsse3(uint8_t* out, const uint8_t* c0,
                                                          const uint8_t* c1, const uint8_t* c2,
                                                          uint32_t n) {
    __m128i m[3][3];
    for (unsigned v = 0; v < 3; ++v)
        for (unsigned ch = 0; ch < 3; ++ch)
            m[v][ch] = _mm_load_si128(reinterpret_cast<const __m128i*>(kInterleaveMasks.m[v][ch]));
    uint32_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c0 + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c1 + k));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c2 + k));
        for (unsigned v = 0; v < 3; ++v) {
            __m128i o = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(a, m[v][0]), _mm_shuffle_epi8(b, m[v][1])),
                _mm_shuffle_epi8(c, m[v][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * k + 16 * v), o);
        }
    }
    return k;
}
#endif

}  // namespace

uint32_t ApplyXKeepMap8(std::span<uint8_t> samples, std::span<const uint8_t> keep) {
    const size_t n = std::min(samples.size(), keep.size());
    uint32_t out = 0;
    for (size_t i = 0; i < n; ++i)
        if (keep[i]) samples[out++] = samples[i];
    return out;
}

uint32_t ApplyXKeepMapBits(std::span<uint8_t> bytes, uint32_t bits, std::span<const uint8_t> keep) {
    bits = static_cast<uint32_t>(std::min<size_t>({bits, bytes.size() * 8, keep.size()}));
    uint32_t out = 0;
    uint8_t acc = 0;
    for (uint32_t i = 0; i < bits; ++i) {
        if (!keep[i]) continue;
        acc = static_cast<uint8_t>((acc << 1) | BitAt(bytes.data(), i));
        if (++out % 8 == 0) {  // input bit i is the last one of its byte or later
            bytes[out / 8 - 1] = acc;
            acc = 0;
        }
    }
    return out;
}

void CropWindow8(std::span<uint8_t> line, uint32_t offset, uint32_t count) {
    if (offset >= line.size()) return;
    count = static_cast<uint32_t>(std::min<size_t>(count, line.size() - offset));
    std::memmove(line.data(), line.data() + offset, count);
}

void CropWindowBits(std::span<uint8_t> line, uint32_t available, uint32_t offset, uint32_t count) {
    available = static_cast<uint32_t>(std::min<size_t>(available, line.size() * 8));
    count = static_cast<uint32_t>(std::min<size_t>(count, line.size() * 8));
    uint8_t acc = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t src = offset + i;  // never behind the output position
        uint8_t bit = src < available ? BitAt(line.data(), src) : 0;
        acc = static_cast<uint8_t>((acc << 1) | bit);
        if (i % 8 == 7) {
            line[i / 8] = acc;
            acc = 0;
        }
    }
    if (count % 8) line[count / 8] = static_cast<uint8_t>(acc << (8 - count % 8));
}

uint32_t PackLineArt(std::span<uint8_t> line, uint32_t samples) {
    samples = static_cast<uint32_t>(std::min<size_t>(samples, line.size()));
    uint32_t whole = samples / 8;
    uint8_t* p = line.data();
    for (uint32_t j = 0; j < whole; ++j) {
        const uint8_t* s = p + 8 * j;
        p[j] = static_cast<uint8_t>((s[0] & kTopBit) | ((s[1] & kTopBit) >> 1) |
                                    ((s[2] & kTopBit) >> 2) | ((s[3] & kTopBit) >> 3) |
                                    ((s[4] & kTopBit) >> 4) | ((s[5] & kTopBit) >> 5) |
                                    ((s[6] & kTopBit) >> 6) | ((s[7] & kTopBit) >> 7));
    }
    if (samples % 8) {
        uint8_t acc = 0;
        for (uint32_t i = whole * 8; i < samples; ++i)
            acc = static_cast<uint8_t>(acc | ((p[i] & kTopBit) >> (i % 8)));
        p[whole] = acc;
        return whole + 1;
    }
    return whole;
}

uint32_t ColourToGray(std::span<uint8_t> line, uint32_t pixels) {
    pixels = static_cast<uint32_t>(std::min<size_t>(pixels, line.size() / 3));
    uint8_t* p = line.data();
    for (uint32_t i = 0; i < pixels; ++i) p[i] = p[3 * i + 1];
    return pixels;
}

uint32_t ColourToLineArt(std::span<uint8_t> line, uint32_t pixels) {
    pixels = static_cast<uint32_t>(std::min<size_t>(pixels, line.size() / 3));
    uint8_t* p = line.data();
    uint8_t acc = 0;
    for (uint32_t i = 0; i < pixels; ++i) {
        acc = static_cast<uint8_t>(acc | ((p[3 * i + 1] & kTopBit) >> (i % 8)));
        if (i % 8 == 7) {  // pixels 8j..8j+7 start at byte 24j, past byte j
            p[i / 8] = acc;
            acc = 0;
        }
    }
    if (pixels % 8) p[pixels / 8] = acc;
    return (pixels + 7) / 8;
}

void InterleaveChannels(uint8_t* out, const uint8_t* c0, const uint8_t* c1, const uint8_t* c2,
                        uint32_t n) {
    uint32_t k = 0;
#if KT_INTERLEAVE_SSSE3
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) k = InterleaveSsse3(out, c0, c1, c2, n);
#endif
    for (; k < n; ++k) {
        out[3 * k] = c0[k];
        out[3 * k + 1] = c1[k];
        out[3 * k + 2] = c2[k];
    }
}

}  // namespace kt
