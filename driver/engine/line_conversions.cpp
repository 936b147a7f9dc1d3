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

// Runs of kept samples move with memmove; a run shorter than this is cheaper byte by byte.
constexpr size_t kShortRun = 16;

uint32_t ApplyXKeepMap8(std::span<uint8_t> samples, std::span<const uint8_t> keep) {
    const size_t n = std::min(samples.size(), keep.size());
    const uint8_t* k = keep.data();
    uint8_t* s = samples.data();
    // The samples before the first dropped one stay where they are.
    const void* firstDrop = std::memchr(k, 0, n);
    size_t i = firstDrop ? static_cast<size_t>(static_cast<const uint8_t*>(firstDrop) - k) : n;
    size_t out = i;
    while (i < n) {
        while (i < n && !k[i]) ++i;
        const void* drop = i < n ? std::memchr(k + i, 0, n - i) : nullptr;
        const size_t end = drop ? static_cast<size_t>(static_cast<const uint8_t*>(drop) - k) : n;
        const size_t run = end - i;
        if (run < kShortRun) {
            for (size_t j = i; j < end; ++j) s[out++] = s[j];
        } else {
            std::memmove(s + out, s + i, run);  // the source is never before the output
            out += run;
        }
        i = end;
    }
    return static_cast<uint32_t>(out);
}

namespace {

// Up to 57 bits of `bytes`, most significant first, starting at bit `pos`; bits past the end
// of `bytes` read as 0.
inline uint64_t PeekBits(std::span<const uint8_t> bytes, uint64_t pos, unsigned count) {
    const size_t at = pos / 8;
    uint64_t word = 0;
    if (at + 8 <= bytes.size()) {
        std::memcpy(&word, bytes.data() + at, 8);
        word = __builtin_bswap64(word);
    } else {
        for (size_t b = 0; b < 8; ++b)
            word = (word << 8) | (at + b < bytes.size() ? bytes[at + b] : 0u);
    }
    return (word << (pos % 8)) >> (64 - count);
}

// Collects bits most significant first and stores each byte once it is whole. The output may
// share the input's bytes as long as it never runs ahead of the bits read.
struct BitSink {
    uint8_t* out;
    size_t bytes = 0;
    uint64_t acc = 0;
    unsigned held = 0;  // bits in acc not yet stored, below 8 between calls

    void Put(uint64_t value, unsigned count) {  // count <= 56
        acc = (acc << count) | value;
        held += count;
        while (held >= 8) {
            held -= 8;
            out[bytes++] = static_cast<uint8_t>(acc >> held);
        }
    }
    // `count` bits of `src` from bit `pos` on.
    void Copy(std::span<const uint8_t> src, uint64_t pos, uint64_t count) {
        constexpr unsigned kChunk = 56;
        while (count >= kChunk) {
            Put(PeekBits(src, pos, kChunk), kChunk);
            pos += kChunk;
            count -= kChunk;
        }
        if (count)
            Put(PeekBits(src, pos, static_cast<unsigned>(count)), static_cast<unsigned>(count));
    }
};

}  // namespace

uint32_t ApplyXKeepMapBits(std::span<uint8_t> bytes, uint32_t bits, std::span<const uint8_t> keep) {
    bits = static_cast<uint32_t>(std::min<size_t>({bits, bytes.size() * 8, keep.size()}));
    const uint8_t* k = keep.data();
    BitSink sink{bytes.data()};
    uint32_t out = 0;
    uint32_t i = 0;
    while (i < bits) {
        while (i < bits && !k[i]) ++i;
        const void* drop = i < bits ? std::memchr(k + i, 0, bits - i) : nullptr;
        const uint32_t end =
            drop ? static_cast<uint32_t>(static_cast<const uint8_t*>(drop) - k) : bits;
        // A run copies bits that lie at or after the output position: reading ahead of the
        // bytes stored is safe.
        sink.Copy(bytes, i, end - i);
        out += end - i;
        i = end;
    }
    return out;  // a partial last byte stays in the sink, unstored
}

void CropWindow8(std::span<uint8_t> line, uint32_t offset, uint32_t count) {
    if (offset >= line.size()) return;
    count = static_cast<uint32_t>(std::min<size_t>(count, line.size() - offset));
    std::memmove(line.data(), line.data() + offset, count);
}

void CropWindowBits(std::span<uint8_t> line, uint32_t available, uint32_t offset, uint32_t count) {
    available = static_cast<uint32_t>(std::min<size_t>(available, line.size() * 8));
    count = static_cast<uint32_t>(std::min<size_t>(count, line.size() * 8));
    const uint32_t present = offset < available ? std::min(count, available - offset) : 0;
    BitSink sink{line.data()};
    sink.Copy(std::span<const uint8_t>(line.data(), (available + 7) / 8), offset, present);
    for (uint32_t zeros = count - present; zeros > 0;) {
        const unsigned n = std::min(zeros, 56u);
        sink.Put(0, n);
        zeros -= n;
    }
    if (sink.held) line[sink.bytes] = static_cast<uint8_t>(sink.acc << (8 - sink.held));
}

namespace {

// The top bits of eight samples as one byte, the first sample in the most significant bit.
inline uint8_t TopBitsOf8(const uint8_t* s) {
    uint64_t word;
    std::memcpy(&word, s, 8);
    word = __builtin_bswap64(word) & 0x8080808080808080ull;  // first sample in the top byte
    // One multiply moves the top bit of byte b (counted from the least significant) up by
    // 7 * (7 - b) into bit 56 + b; no two partial products meet, so nothing carries.
    return static_cast<uint8_t>((word * 0x0002040810204081ull) >> 56);
}

}  // namespace

uint32_t PackLineArt(std::span<uint8_t> line, uint32_t samples) {
    samples = static_cast<uint32_t>(std::min<size_t>(samples, line.size()));
    uint32_t whole = samples / 8;
    uint8_t* p = line.data();
    for (uint32_t j = 0; j < whole; ++j) p[j] = TopBitsOf8(p + 8 * j);  // byte j <= 8j: in place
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
