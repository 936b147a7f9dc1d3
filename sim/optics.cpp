/*
 * Turns a line index into the packed bytes a capture would deliver for that line. The constructor
 * folds registers, sensor response, correction memories and faults into integer tables, one set
 * per plane, so the per-sample loops need no floating point. For each plane, Generate gets tones
 * from Tone, which averages the document samples under the line, then runs the correction loop on
 * them and hands the result to Pack. The scratch vectors and the two cached rows are overwritten
 * by these calls, so one generator serves one thread at a time, and Twin makes another.
 */
#include "optics.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "model_constants.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define KTSIM_X86_DISPATCH 1
#include <immintrin.h>
#endif

namespace ktsim {

// Tone scale. A pixel's "tone" t is 16 V + 8 for a document value V: a quarter of what the
// chip's white-corrected 14-bit value should be. A surface of reflectance rho (relative to the
// white strip) under light L has t = rho * 18943 * f[L] / 4. The sensor signal is then
// a * t / 256 raw units, with a = 256 * 4 * (raw signal on the strip) / (18943 * f[L]).
namespace {

// Fraction bits of Plane::a. The constructor scales by 1 << kToneShift and CorrectLoop shifts it
// out again, so both must use this constant.
constexpr int kToneShift = 8;
constexpr uint32_t kMaxA = 65535;

// With a white balance of 1, the strip (rho 1) gets 18943 / 4, rounded to 4736. That is above the
// 4088 of document value 255, so the strip reads brighter than any document pixel.
int32_t RegionTone(double rho, int light) {
    return static_cast<int32_t>(
        std::lround(rho * model::kShadingTarget * model::kWhiteBalance[light] / 4.0));
}

// The corrected 16-bit value of every sample, in a loop the compiler can vectorise.
template <bool Dark, bool White>
[[gnu::always_inline]] inline void CorrectLoop(
    int n, const uint16_t* __restrict a, const int32_t* __restrict b,
    const uint16_t* __restrict tone, const int16_t* __restrict noise, int noise_scale,
    const uint16_t* __restrict dark, const uint16_t* __restrict gain, uint16_t* __restrict out) {
    for (int i = 0; i < n; ++i) {
        // The product is unsigned because 65535 * 65535 fits 32 bits only without a sign; after
        // the shift it fits int32_t. The noise can be negative, so the sum stays signed until it
        // is clamped.
        int32_t s = b[i] + static_cast<int32_t>((uint32_t{a[i]} * tone[i]) >> kToneShift) +
                    ((noise[i] * noise_scale) >> 8);
        s = s < 0 ? 0 : (s > 65535 ? 65535 : s);
        uint32_t v = static_cast<uint32_t>(s);
        // Stops at 0 where the stored dark value exceeds the signal; an unsigned difference would
        // wrap to a huge value.
        if constexpr (Dark) v = v > dark[i] ? v - dark[i] : 0u;
        if constexpr (White) {
            // White gain works on 14 bits, with 16384 as unity. For v = 20000 and gain 24576
            // (1.5), 5000 becomes 7500, and the shift back gives 30000. The cap at 16383 keeps the
            // result within 16 bits, and the two lowest bits come out as zero.
            uint32_t c = (uint32_t{static_cast<uint16_t>(v >> 2)} * gain[i]) >> 14;
            v = (c > 16383 ? 16383u : c) << 2;
        }
        out[i] = static_cast<uint16_t>(v);
    }
}

// CorrectLoop is forced inline so that each wrapper compiles its own copy for its own instruction
// set. This one uses the build's baseline.
template <bool Dark, bool White>
void Correct(int n, const uint16_t* a, const int32_t* b, const uint16_t* tone, const int16_t* noise,
             int noise_scale, const uint16_t* dark, const uint16_t* gain, uint16_t* out) {
    CorrectLoop<Dark, White>(n, a, b, tone, noise, noise_scale, dark, gain, out);
}

#if KTSIM_X86_DISPATCH
// The same loop with 256-bit vectors (exactly the same integer arithmetic).
template <bool Dark, bool White>
__attribute__((target("avx2"))) void CorrectAvx2(int n, const uint16_t* a, const int32_t* b,
                                                 const uint16_t* tone, const int16_t* noise,
                                                 int noise_scale, const uint16_t* dark,
                                                 const uint16_t* gain, uint16_t* out) {
    CorrectLoop<Dark, White>(n, a, b, tone, noise, noise_scale, dark, gain, out);
}
#endif

using CorrectFn = void (*)(int, const uint16_t*, const int32_t*, const uint16_t*, const int16_t*,
                           int, const uint16_t*, const uint16_t*, uint16_t*);

// The two correction switches become template arguments, so the loop doesn't test them per sample.
// The CPU is queried once, on the first call.
CorrectFn PickCorrect(bool dark, bool white) {
#if KTSIM_X86_DISPATCH
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        if (dark) return white ? CorrectAvx2<true, true> : CorrectAvx2<true, false>;
        return white ? CorrectAvx2<false, true> : CorrectAvx2<false, false>;
    }
#endif
    if (dark) return white ? Correct<true, true> : Correct<true, false>;
    return white ? Correct<false, true> : Correct<false, false>;
}

// Packs n corrected samples. 16-bit output is high byte first and bypasses the gamma table; the
// other depths index its 4096 entries with the top 12 bits of the sample.
void Pack(int bits, int n, const uint16_t* v, const uint8_t* gamma, uint8_t* dst) {
    if (bits == 16) {
        for (int i = 0; i < n; ++i) {
            dst[2 * i] = static_cast<uint8_t>(v[i] >> 8);
            dst[2 * i + 1] = static_cast<uint8_t>(v[i]);
        }
    } else if (bits == 8) {
        int i = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Eight looked-up samples per store.
        for (; i + 8 <= n; i += 8) {
            uint64_t word = 0;
            for (int k = 0; k < 8; ++k) word |= uint64_t{gamma[v[i + k] >> 4]} << (8 * k);
            memcpy(dst + i, &word, 8);
        }
#endif
        for (; i < n; ++i) dst[i] = gamma[v[i] >> 4];
    } else {
        // The first pixel lands in the highest bit, and a bit is set when the gamma value is 128
        // or more. A last group of fewer than eight pixels is dropped, which matches the rounding
        // down in plane_bytes_.
        for (int i = 0; i + 8 <= n; i += 8) {
            uint8_t byte = 0;
            for (int k = 0; k < 8; ++k)
                byte = static_cast<uint8_t>((byte << 1) | (gamma[v[i + k] >> 4] >> 7));
            dst[i >> 3] = byte;
        }
    }
}

// out[i] = 16 * src[3 * i] + 8 for i < n: one sample of each interleaved RGB pixel as a tone.
// Reads src[0 .. 3n - 3] and no further.
#if KTSIM_X86_DISPATCH
__attribute__((target("ssse3"))) int ToneOfSamplesSsse3(const uint8_t* src, int n, uint16_t* out) {
    // Bytes 0, 3, .. 45 of 48: six from the first 16, five from each of the next two.
    const __m128i m0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    // The wanted bytes 18, 21, .. 30 are 2, 5, .. 14 of the second load. A -1 index yields zero,
    // so the three shuffled parts can be merged with OR.
    const __m128i m1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
    const __m128i m2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
    const __m128i eight = _mm_set1_epi16(8);
    const __m128i zero = _mm_setzero_si128();
    int i = 0;
    // Each step loads 48 bytes from 3i on: while a pixel is left after the block, the loads
    // stay inside the 3n - 2 bytes that are read.
    for (; i + 17 <= n; i += 16) {
        const uint8_t* p = src + 3 * i;
        const __m128i v = _mm_or_si128(
            _mm_or_si128(
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), m0),
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), m1)),
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), m2));
        // Interleaving with zero widens the bytes to 16 bits, which leaves room for 16 * 255 + 8 =
        // 4088.
        const __m128i lo = _mm_add_epi16(_mm_slli_epi16(_mm_unpacklo_epi8(v, zero), 4), eight);
        const __m128i hi = _mm_add_epi16(_mm_slli_epi16(_mm_unpackhi_epi8(v, zero), 4), eight);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), hi);
    }
    // The number of pixels done, a multiple of 16 and 0 when n is below 17. The caller finishes
    // the rest.
    return i;
}
#endif

// Callers point src at the wanted colour of the first pixel, up to two bytes into it. Reading past
// the last sample could therefore leave the row.
void ToneOfSamples(const uint8_t* src, int n, uint16_t* out) {
    int i = 0;
#if KTSIM_X86_DISPATCH
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) i = ToneOfSamplesSsse3(src, n, out);
#endif
    for (; i < n; ++i) out[i] = static_cast<uint16_t>(16u * src[3 * i] + 8u);
}

}  // namespace

LineGenerator::LineGenerator(const RegisterFile& regs, const Memories& mem, const Sensor& sensor,
                             std::shared_ptr<const Document> doc, const OpticsFaults& faults,
                             int64_t start, double dy)
    : start_(start), dy_(dy), seed_(sensor.Seed()), noise_(sensor.Noise()), doc_(std::move(doc)) {
    using namespace model;
    const uint8_t mode = regs.Get(reg::kScanMode);
    // Mode bits 1 and 2 select 1, 2, 4 or 8 sensor pixels averaged into one output pixel.
    step_ = 1 << ((mode >> 1) & 3);
    bits_ = (mode & 0x18) == 0 ? 1 : ((mode & 0x20) ? 16 : 8);
    int ws = std::clamp<int>(regs.Get16(reg::kWindowStart), 0, kSensorPixels);
    int we = std::clamp<int>(regs.Get16(reg::kWindowEnd), 0, kSensorPixels);
    first_ = ws;
    // Only whole groups count: a window of 1007 sensor pixels with step 4 gives 251 and leaves
    // three unused. An empty or reversed window gives 0. With the clamps above, this keeps every
    // sensor index in the table loop in range.
    pixels_ = we > ws ? (we - ws) / step_ : 0;
    // Two extra bytes end each plane. At 1 bit, 1003 pixels need 125 + 2 bytes.
    plane_bytes_ = static_cast<uint32_t>(pixels_) * bits_ / 8 + 2;
    const LineTiming timing = ComputeLineTiming(regs);
    planes_ = timing.planes;
    dark_sub_ = regs.Get(reg::kCorrection) & reg::kDarkSubtractBit;
    white_gain_ = regs.Get(reg::kCorrection) & reg::kWhiteGainBit;
    const double tick = TickUs(regs.Get(reg::kDivider));
    const uint8_t light_select = regs.Get(reg::kLightSelect);
    for (int L = 0; L < 3; ++L) {
        region_tone_housing_[L] = RegionTone(kHousingReflectance, L);
        region_tone_strip_[L] = RegionTone(1.0, L);
        region_tone_frame_[L] = RegionTone(kFrameReflectance, L);
    }
    const auto& response = sensor.Response();
    const auto& darkness = sensor.Dark();
    for (int p = 0; p < planes_; ++p) {
        Plane& pl = plane_[p];
        // A single-plane capture uses the front-end settings and memory bank of index 2, but light
        // 1.
        const int afe = planes_ == 1 ? 2 : p;
        const int bank = planes_ == 1 ? 2 : p;
        pl.light = light_select == 0 ? -1 : ((planes_ == 1 || light_select == 3) ? 1 : p);
        double exposure = 0;
        if (pl.light >= 0 && !faults.lamp_dark[pl.light]) {
            uint32_t on = regs.Get16(static_cast<uint8_t>(reg::kLightWindows + 4 * pl.light));
            uint32_t off = regs.Get16(static_cast<uint8_t>(reg::kLightWindows + 4 * pl.light + 2));
            // Light counts only until the channel line ends: on 100, off 5000 and 4000 ticks per
            // channel give 3900 ticks. A window that starts at or after its end gives no exposure.
            uint32_t end = std::min(off, timing.channel_ticks);
            exposure = end > on ? (end - on) * tick * faults.lamp_factor[pl.light] : 0.0;
        }
        exposure_us_[p] = exposure;
        const double gain = 1.0 + regs.Get(static_cast<uint8_t>(reg::kGains + afe)) * kGainPerCode;
        const uint8_t o = regs.Get(static_cast<uint8_t>(reg::kOffsets + afe));
        // Sign and magnitude, not two's complement: 0x03 is +3 steps and 0x23 is -3.
        const double offset = ((o & 0x20) ? -1.0 : 1.0) * (o & 0x1F) * kOffsetStepRaw;
        // Without a light the exposure is 0, so a is 0 too; index 1 merely keeps the table lookups
        // valid.
        const int light = pl.light >= 0 ? pl.light : 1;
        const double per_tone = exposure * kLightRawPerUs[light] * gain * 4.0 /
                                (kShadingTarget * kWhiteBalance[light]) * (1 << kToneShift);
        pl.a.resize(pixels_);
        pl.b.resize(pixels_);
        pl.dark.resize(pixels_);
        pl.gain.resize(pixels_);
        for (int i = 0; i < pixels_; ++i) {
            double r = 0, d = 0;
            for (int k = 0; k < step_; ++k) {
                int x = first_ + i * step_ + k;
                r += response[x];
                d += darkness[x];
            }
            r /= step_;
            d = d / step_ + faults.dark_raise;
            double a = per_tone * r;
            // Saturates, since a long exposure at high gain can exceed 16 bits.
            pl.a[i] = a >= kMaxA ? kMaxA : static_cast<uint16_t>(std::lround(a));
            // The offset is added before the gain, so changing the gain also scales the offset.
            pl.b[i] = static_cast<int32_t>(std::lround((d + offset) * gain));
            // The correction memory holds 16-bit words, and pixels beyond its end wrap to the
            // start.
            uint32_t w = static_cast<uint32_t>(i) % (kChannelMemoryBytes / 2);
            pl.dark[i] = mem.Word(bank, 0, w);
            pl.gain[i] = mem.Word(bank, 1, w);
        }
        memcpy(pl.gamma.data(), mem.Gamma(bank), kGammaBytes);
        pl.noise_scale = static_cast<int>(std::lround(gain * 256));
    }
    tone_.resize(pixels_ + 8);
    acc_.resize(pixels_ + 8);
    corrected_.resize(pixels_ + 8);
}

// The copy shares the document and the noise table. Don't call this while Generate runs on the
// same generator, because the copy reads its scratch data.
std::unique_ptr<LineGenerator> LineGenerator::Twin() const {
    auto twin = std::make_unique<LineGenerator>(*this);
    twin->cached_row_[0] = twin->cached_row_[1] = -1;  // the cached rows point into our scratch
    twin->cached_ptr_[0] = twin->cached_ptr_[1] = nullptr;
    return twin;
}

// Planes and closely spaced lines often need the same row again. The slots are replaced in turn
// and a hit doesn't change that order, so the next miss may overwrite a returned row: use it
// before asking for another.
const uint8_t* LineGenerator::DocRow(int row) {
    for (int k = 0; k < 2; ++k)
        if (cached_row_[k] == row) return cached_ptr_[k];
    int k = next_victim_;
    next_victim_ ^= 1;
    cached_row_[k] = row;
    cached_ptr_[k] = doc_->Row(row, scratch_[k]);
    return cached_ptr_[k];
}

void LineGenerator::Tone(int light, uint64_t n, uint16_t* out) {
    using namespace model;
    const double pos = start_ + n * dy_;
    // Samples half a line ahead of the position, at most 4 steps: dy 3 gives 1.5, while dy 24 or a
    // standing carriage gives 4.
    const double h = dy_ >= 8 || dy_ <= 0 ? 4.0 : dy_ / 2;
    const int count = std::max(1, static_cast<int>(std::lround(dy_ / kStepsPerRow)));
    // floor keeps positions just before the glass in row -1; a plain cast would move them to row
    // 0.
    const int r0 = static_cast<int>(std::floor((pos + h - kGlassOrigin) / kStepsPerRow));
    const uint32_t lid = 16 * 255 + 8;
    const uint32_t frame = static_cast<uint32_t>(region_tone_frame_[light]);
    // A missing document has size 0, so every row on the glass reads as lid and DocRow isn't
    // called.
    const int doc_w = doc_ ? doc_->Width() : 0, doc_h = doc_ ? doc_->Height() : 0;
    const int col0 = first_ - kGlassLeftPixel;
    // One document row at full resolution, all of it under the window: its samples as they are.
    if (count == 1 && step_ == 1 && r0 >= 0 && r0 < doc_h && r0 < kGlassRows && col0 >= 0 &&
        col0 + pixels_ <= doc_w) {
        ToneOfSamples(DocRow(r0) + 3 * col0 + light, pixels_, out);
        return;
    }
    uint32_t* acc = acc_.data();
    std::fill(acc, acc + pixels_, 0u);
    for (int r = r0; r < r0 + count; ++r) {
        if (r < 0) {
            double centre = kGlassOrigin + r * static_cast<double>(kStepsPerRow) + 4;
            int32_t t = centre < kStripStart ? region_tone_housing_[light]
                        : centre < kStripEnd ? region_tone_strip_[light]
                                             : region_tone_frame_[light];
            // Each branch adds step_ tones per pixel and row, so that the one division at the end
            // gives the mean.
            for (int i = 0; i < pixels_; ++i) acc[i] += static_cast<uint32_t>(t) * step_;
            continue;
        }
        const uint8_t* row = (r < doc_h && r < kGlassRows) ? DocRow(r) : nullptr;
        int col = col0;
        if (step_ == 1 && row && col >= 0 && col + pixels_ <= doc_w) {
            const uint8_t* src = row + 3 * col + light;
            for (int i = 0; i < pixels_; ++i) acc[i] += 16u * src[3 * i] + 8u;
            continue;
        }
        for (int i = 0; i < pixels_; ++i) {
            uint32_t sum = 0;
            for (int k = 0; k < step_; ++k, ++col) {
                if (col < 0 || col >= kGlassColumns)
                    sum += frame;
                else if (row && col < doc_w)
                    sum += 16u * row[3 * col + light] + 8u;
                else
                    sum += lid;
            }
            acc[i] += sum;
        }
    }
    // The mean is rounded down: with step 2 and one row, black (8) beside white (4088) gives 4096
    // / 2 = 2048.
    const uint32_t div = static_cast<uint32_t>(step_ * count);
    for (int i = 0; i < pixels_; ++i) out[i] = static_cast<uint16_t>(acc[i] / div);
}

void LineGenerator::Generate(uint64_t n, uint8_t* out) {
    // Matches neither a light nor the unlit -1, so the first lit plane computes its tones. Planes
    // that share a light then reuse them.
    int toned = -2;
    for (int p = 0; p < planes_; ++p) {
        Plane& pl = plane_[p];
        uint8_t* dst = out + static_cast<size_t>(p) * plane_bytes_;
        if (pl.light < 0) {
            std::fill(tone_.begin(), tone_.end(), uint16_t{0});
            toned = -1;
        } else if (toned != pl.light) {
            Tone(pl.light, n, tone_.data());
            toned = pl.light;
        }
        // The noise position depends on seed, start, line and plane, not on call order, so twins
        // produce identical lines. Multiplying n by 4 keeps the planes of neighbouring lines
        // apart.
        uint64_t key = Mix64(seed_ ^ Mix64(n * 4 + static_cast<uint64_t>(p)) ^
                             (static_cast<uint64_t>(start_) << 32));
        // The start can be as late as kNoisePeriod - 1 and pixels_ values are read from it, so the
        // table must extend that far.
        const int16_t* noise = noise_ + (key % Sensor::kNoisePeriod);
        PickCorrect(dark_sub_, white_gain_)(pixels_, pl.a.data(), pl.b.data(), tone_.data(), noise,
                                            pl.noise_scale, pl.dark.data(), pl.gain.data(),
                                            corrected_.data());
        Pack(bits_, pixels_, corrected_.data(), pl.gamma.data(), dst);
        uint32_t sample_bytes = plane_bytes_ - 2;
        dst[sample_bytes] = 0;
        dst[sample_bytes + 1] = 0;
    }
}

}  // namespace ktsim
