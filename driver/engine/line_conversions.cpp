// The in-place work on one line: keep maps, window crop, bit packing, colour interleave and
// the colour-to-gray and colour-to-line-art reductions. Every operation writes each output
// position only after the input it overwrites has been read.
#include <algorithm>
#include <cstring>

#include "engine/bit_window.h"
#include "engine/scan_engine.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KT_INTERLEAVE_SSSE3 1
#endif

namespace kt {
namespace {

constexpr uint8_t kTopBit = 0x80;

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

// Three shuffles place every sample of 16 pixels at its final position modulo 16 (3 is
// invertible modulo 16), then two blends per 16 output bytes pick the channel each byte
// belongs to: 9 operations per 48 bytes instead of 15.
struct SpreadMasks {
    alignas(16) uint8_t spread[3][16];   // [channel][output byte mod 16] -> sample
    alignas(16) uint8_t pick[3][2][16];  // [block][channel 1, 2]: 0x80 where that channel
};

constexpr SpreadMasks MakeSpreadMasks() {
    SpreadMasks t{};
    for (unsigned ch = 0; ch < 3; ++ch)
        for (unsigned q = 0; q < 16; ++q)  // 3p + ch = q (mod 16)  =>  p = 11 (q - ch) mod 16
            t.spread[ch][q] = static_cast<uint8_t>((11 * (q + 16 - ch)) % 16);
    for (unsigned v = 0; v < 3; ++v)
        for (unsigned j = 0; j < 16; ++j) {
            const unsigned ch = (16 * v + j) % 3;
            t.pick[v][0][j] = ch == 1 ? 0x80 : 0;
            t.pick[v][1][j] = ch == 2 ? 0x80 : 0;
        }
    return t;
}

constexpr SpreadMasks kSpreadMasks = MakeSpreadMasks();

__attribute__((target("sse4.1"))) uint32_t InterleaveSse41(uint8_t* out, const uint8_t* c0,
                                                           const uint8_t* c1, const uint8_t* c2,
                                                           uint32_t n) {
    const __m128i s0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpreadMasks.spread[0]));
    const __m128i s1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpreadMasks.spread[1]));
    const __m128i s2 = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpreadMasks.spread[2]));
    __m128i pick[3][2];
    for (unsigned v = 0; v < 3; ++v)
        for (unsigned c = 0; c < 2; ++c)
            pick[v][c] = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpreadMasks.pick[v][c]));
    uint32_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128i a =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c0 + k)), s0);
        const __m128i b =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c1 + k)), s1);
        const __m128i c =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c2 + k)), s2);
        for (unsigned v = 0; v < 3; ++v) {
            const __m128i o = _mm_blendv_epi8(_mm_blendv_epi8(a, b, pick[v][0]), c, pick[v][1]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * k + 16 * v), o);
        }
    }
    return k;
}

// The same with 32 pixels per step: each 128-bit lane does 16 pixels, and three lane
// permutes put the six blocks in output order.
__attribute__((target("avx2"))) uint32_t InterleaveAvx2(uint8_t* out, const uint8_t* c0,
                                                        const uint8_t* c1, const uint8_t* c2,
                                                        uint32_t n) {
    const __m256i s0 = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(kSpreadMasks.spread[0])));
    const __m256i s1 = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(kSpreadMasks.spread[1])));
    const __m256i s2 = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(kSpreadMasks.spread[2])));
    __m256i pick[3][2];
    for (unsigned v = 0; v < 3; ++v)
        for (unsigned c = 0; c < 2; ++c)
            pick[v][c] = _mm256_broadcastsi128_si256(
                _mm_load_si128(reinterpret_cast<const __m128i*>(kSpreadMasks.pick[v][c])));
    uint32_t k = 0;
    for (; k + 32 <= n; k += 32) {
        const __m256i a =
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c0 + k)), s0);
        const __m256i b =
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c1 + k)), s1);
        const __m256i c =
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c2 + k)), s2);
        __m256i x[3];  // lane 0: bytes 16v.. of the first 16 pixels; lane 1: of the next 16
        for (unsigned v = 0; v < 3; ++v)
            x[v] = _mm256_blendv_epi8(_mm256_blendv_epi8(a, b, pick[v][0]), c, pick[v][1]);
        __m256i* o = reinterpret_cast<__m256i*>(out + 3 * k);
        _mm256_storeu_si256(o, _mm256_permute2x128_si256(x[0], x[1], 0x20));
        _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(x[2], x[0], 0x30));
        _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(x[1], x[2], 0x31));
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

uint32_t CropWindowBits(uint8_t* out, std::span<const uint8_t> line, uint32_t available,
                        uint32_t offset, uint32_t count) {
    const BitWindow w = PlanBitWindow(line.size(), available, offset, count);
    CutBitWindow(w, out, line.data());
    return w.total;
}

void CropWindowBits(std::span<uint8_t> line, uint32_t available, uint32_t offset, uint32_t count) {
    CropWindowBits(line.data(), line, available, offset, count);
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

#if KT_INTERLEAVE_SSSE3
// Each group of eight samples reversed, so that a byte mask of the top bits has the group's
// first sample in its most significant bit. Each step loads its samples before it stores the
// bytes they make, and those lie before any sample still to be loaded: in place is safe.
__attribute__((target("avx2"))) uint32_t PackAvx2(uint8_t* out, const uint8_t* p, uint32_t whole) {
    const __m256i rev = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6,
                                         5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    uint32_t j = 0;
    for (; j + 4 <= whole; j += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * j));
        const uint32_t bits =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_shuffle_epi8(v, rev)));
        std::memcpy(out + j, &bits, 4);  // little-endian: the first byte first
    }
    return j;
}

__attribute__((target("ssse3"))) uint32_t PackSsse3(uint8_t* out, const uint8_t* p,
                                                    uint32_t whole) {
    const __m128i rev = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    uint32_t j = 0;
    for (; j + 2 <= whole; j += 2) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * j));
        const uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_shuffle_epi8(v, rev)));
        out[j] = static_cast<uint8_t>(bits);
        out[j + 1] = static_cast<uint8_t>(bits >> 8);
    }
    return j;
}
#endif

}  // namespace

uint32_t PackLineArt(uint8_t* out, std::span<const uint8_t> line, uint32_t samples) {
    samples = static_cast<uint32_t>(std::min<size_t>(samples, line.size()));
    uint32_t whole = samples / 8;
    const uint8_t* p = line.data();
    uint32_t j = 0;
#if KT_INTERLEAVE_SSSE3
    static const bool avx2 = __builtin_cpu_supports("avx2");
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (avx2) j = PackAvx2(out, p, whole);
    if (ssse3) j += PackSsse3(out + j, p + 8 * j, whole - j);
#endif
    for (; j < whole; ++j) out[j] = TopBitsOf8(p + 8 * j);  // j <= 8j: in place
    if (samples % 8) {
        uint8_t acc = 0;
        for (uint32_t i = whole * 8; i < samples; ++i)
            acc = static_cast<uint8_t>(acc | ((p[i] & kTopBit) >> (i % 8)));
        out[whole] = acc;
        return whole + 1;
    }
    return whole;
}

uint32_t PackLineArt(std::span<uint8_t> line, uint32_t samples) {
    return PackLineArt(line.data(), line, samples);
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

InterleaveLevel BestInterleaveLevel() {
#if KT_INTERLEAVE_SSSE3
    static const InterleaveLevel best = __builtin_cpu_supports("avx2")     ? InterleaveLevel::Avx2
                                        : __builtin_cpu_supports("sse4.1") ? InterleaveLevel::Sse41
                                        : __builtin_cpu_supports("ssse3")  ? InterleaveLevel::Ssse3
                                                                           : InterleaveLevel::Plain;
    return best;
#else
    return InterleaveLevel::Plain;
#endif
}

void InterleaveChannelsAt(InterleaveLevel level, uint8_t* out, const uint8_t* c0, const uint8_t* c1,
                          const uint8_t* c2, uint32_t n) {
    uint32_t k = 0;
#if KT_INTERLEAVE_SSSE3
    if (level >= InterleaveLevel::Avx2) k = InterleaveAvx2(out, c0, c1, c2, n);
    if (level >= InterleaveLevel::Sse41)
        k += InterleaveSse41(out + 3 * k, c0 + k, c1 + k, c2 + k, n - k);
    else if (level >= InterleaveLevel::Ssse3)
        k += InterleaveSsse3(out + 3 * k, c0 + k, c1 + k, c2 + k, n - k);
#else
    (void)level;
#endif
    for (; k < n; ++k) {
        out[3 * k] = c0[k];
        out[3 * k + 1] = c1[k];
        out[3 * k + 2] = c2[k];
    }
}

void InterleaveChannels(uint8_t* out, const uint8_t* c0, const uint8_t* c1, const uint8_t* c2,
                        uint32_t n) {
    InterleaveChannelsAt(BestInterleaveLevel(), out, c0, c1, c2, n);
}

}  // namespace kt
