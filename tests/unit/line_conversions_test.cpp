// The line conversions on their own, at the sizes the scans reach only by chance: every pixel
// count around the 16-pixel blocks of the colour interleave, every bit offset of a one-bit
// window, partial last bytes. Each expectation is worked out bit by bit from what the
// output means; bytes past the output must stay as they were.
#include <gtest/gtest.h>

#include <vector>

#include "engine/scan_engine.h"
#include "image_source_device.h"

namespace kt {
namespace {

using test::ImageByte;

constexpr uint8_t kGuard = 0xA5;

std::vector<uint8_t> Pattern(uint32_t seed, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = ImageByte(seed, static_cast<uint32_t>(i));
    return v;
}

uint8_t Bit(const std::vector<uint8_t>& bytes, uint32_t i) {
    return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

// Bits packed most significant first into (bits.size() + 7) / 8 bytes, unused bits 0.
std::vector<uint8_t> Pack(const std::vector<uint8_t>& bits) {
    std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        out[i / 8] = static_cast<uint8_t>(out[i / 8] | bits[i] << (7 - i % 8));
    return out;
}

// Every instruction-set path this processor can run, not only the one it picks: an older
// processor takes a narrower one.
TEST(LineConversions, InterleaveEveryPixelCountAroundTheBlocks) {
    std::vector<uint32_t> counts;
    for (uint32_t n = 0; n <= 66; ++n) counts.push_back(n);
    counts.insert(counts.end(), {5104u, 5105u, 5111u});
    const auto best = static_cast<int>(BestInterleaveLevel());
    for (int level = 0; level <= best; ++level) {
        for (uint32_t n : counts) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", " << n << " pixels");
            std::vector<uint8_t> ch[3] = {Pattern(1, n), Pattern(2, n), Pattern(3, n)};
            std::vector<uint8_t> out(3 * n + 32, kGuard);
            InterleaveChannelsAt(static_cast<InterleaveLevel>(level), out.data(), ch[0].data(),
                                 ch[1].data(), ch[2].data(), n);
            for (uint32_t g = 0; g < 3 * n; ++g)
                ASSERT_EQ(out[g], ch[g % 3][g / 3]) << "byte " << g;
            for (size_t g = 3 * n; g < out.size(); ++g) ASSERT_EQ(out[g], kGuard) << "byte " << g;
        }
    }
}

// A one-bit window cut out at every offset inside the first two bytes, for counts that end
// on and off a byte boundary and windows that run past the available bits; in place, and
// into a buffer of its own (exactly the window's bytes written). The long line takes the
// eight- and seven-byte steps and the byte tail in one cut.
TEST(LineConversions, OneBitWindowAtEveryBitOffset) {
    struct Size {
        uint32_t bytes, available;
        std::vector<uint32_t> counts;
    };
    const Size sizes[] = {{12, 96, {1, 7, 8, 9, 31, 64, 80}},
                          {12, 70, {1, 7, 8, 9, 31, 64, 80}},
                          {40, 320, {63, 64, 65, 120, 200, 290, 304}},
                          {40, 301, {200, 290, 304}}};
    for (const Size& size : sizes) {
        const std::vector<uint8_t> src = Pattern(7, size.bytes);
        const uint32_t available = size.available;
        for (uint32_t offset = 0; offset < 16; ++offset) {
            for (uint32_t count : size.counts) {
                SCOPED_TRACE(testing::Message() << available << " " << offset << " " << count);
                std::vector<uint8_t> bits;
                for (uint32_t i = 0; i < count; ++i)
                    bits.push_back(offset + i < available ? Bit(src, offset + i) : 0);
                std::vector<uint8_t> want = Pack(bits);
                std::vector<uint8_t> line = src;
                CropWindowBits(line, available, offset, count);
                ASSERT_EQ(std::vector(line.begin(), line.begin() + want.size()), want);
                std::vector<uint8_t> out(want.size() + 16, kGuard);
                ASSERT_EQ(CropWindowBits(out.data(), src, available, offset, count), want.size());
                ASSERT_EQ(std::vector(out.begin(), out.begin() + want.size()), want);
                for (size_t i = want.size(); i < out.size(); ++i) ASSERT_EQ(out[i], kGuard) << i;
            }
        }
    }
}

// Kept bits in order; only whole output bytes are stored, the rest of the line is untouched.
TEST(LineConversions, OneBitKeepMapStoresOnlyWholeBytes) {
    const std::vector<uint8_t> src = Pattern(9, 10);
    struct Case {
        const char* name;
        uint32_t period, phase;  // keep bit i when i % period == phase
    };
    const Case cases[] = {{"every bit", 1, 0}, {"every second", 2, 1}, {"every third", 3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> keep(80, 0);
        std::vector<uint8_t> bits;
        for (uint32_t i = 0; i < 80; ++i) {
            keep[i] = i % c.period == c.phase;
            if (keep[i]) bits.push_back(Bit(src, i));
        }
        std::vector<uint8_t> line = src;
        EXPECT_EQ(ApplyXKeepMapBits(line, 80, keep), bits.size());
        std::vector<uint8_t> want = Pack(std::vector(bits.begin(), bits.end() - bits.size() % 8));
        for (size_t i = want.size(); i < line.size(); ++i) want.push_back(src[i]);
        EXPECT_EQ(line, want);
    }
}

// Driver line art and colour to line art: one bit per sample from its top bit, the last byte
// partial with its unused bits 0.
TEST(LineConversions, LineArtPackingWithAPartialLastByte) {
    // Around the 16- and 32-sample steps, and long lines that end with each of them.
    for (uint32_t pixels : {8u, 13u, 16u, 24u, 31u, 32u, 33u, 40u, 48u, 63u, 600u, 601u, 616u}) {
        SCOPED_TRACE(pixels);
        const std::vector<uint8_t> gray = Pattern(11, pixels);
        std::vector<uint8_t> bits;
        for (uint8_t v : gray) bits.push_back(v >= 128);
        std::vector<uint8_t> want = Pack(bits);

        std::vector<uint8_t> line = gray;
        ASSERT_EQ(PackLineArt(line, pixels), want.size());
        EXPECT_EQ(std::vector(line.begin(), line.begin() + want.size()), want);
        std::vector<uint8_t> out(want.size() + 16, kGuard);
        ASSERT_EQ(PackLineArt(out.data(), gray, pixels), want.size());
        EXPECT_EQ(std::vector(out.begin(), out.begin() + want.size()), want);
        for (size_t i = want.size(); i < out.size(); ++i) ASSERT_EQ(out[i], kGuard) << i;

        // The same samples as the second byte of colour pixels.
        std::vector<uint8_t> colour = Pattern(12, 3 * pixels);
        for (uint32_t i = 0; i < pixels; ++i) colour[3 * i + 1] = gray[i];
        ASSERT_EQ(ColourToLineArt(colour, pixels), want.size());
        EXPECT_EQ(std::vector(colour.begin(), colour.begin() + want.size()), want);
    }
}

// Keep maps of every kind a scan makes (runs long and short, drops at either end, sparse
// spreads) give the samples a plain walk over the map gives, for bytes and for bits.
TEST(LineConversions, KeepMapsAgreeWithAPlainWalk) {
    const uint32_t n = 700;
    const std::vector<uint8_t> src = Pattern(21, n);
    auto map = [&](auto keepIt) {
        std::vector<uint8_t> keep(n);
        for (uint32_t i = 0; i < n; ++i) keep[i] = keepIt(i) ? 1 : 0;
        return keep;
    };
    const std::vector<std::vector<uint8_t>> maps = {
        map([](uint32_t) { return true; }),
        map([&](uint32_t i) { return i + 1 < n; }),               // the last dropped
        map([](uint32_t i) { return i > 0; }),                    // the first dropped
        map([](uint32_t i) { return i % 2 == 1; }),               // every second
        map([](uint32_t i) { return i % 7 != 3; }),               // short gaps
        map([](uint32_t i) { return (i / 37) % 3 != 0; }),        // long runs
        map([](uint32_t i) { return (i * 2654435761u) >> 31; }),  // scattered
        map([](uint32_t) { return false; }),
    };
    for (size_t m = 0; m < maps.size(); ++m) {
        SCOPED_TRACE(m);
        const std::vector<uint8_t>& keep = maps[m];
        std::vector<uint8_t> kept;
        for (uint32_t i = 0; i < n; ++i)
            if (keep[i]) kept.push_back(src[i]);
        std::vector<uint8_t> line = src;
        ASSERT_EQ(ApplyXKeepMap8(line, keep), kept.size());
        EXPECT_EQ(std::vector(line.begin(), line.begin() + kept.size()), kept);

        const uint32_t bits = n;  // the first 700 bits of the pattern
        std::vector<uint8_t> keptBits;
        for (uint32_t i = 0; i < bits; ++i)
            if (keep[i]) keptBits.push_back(Bit(src, i));
        line = src;
        ASSERT_EQ(ApplyXKeepMapBits(line, bits, keep), keptBits.size());
        std::vector<uint8_t> want =
            Pack(std::vector(keptBits.begin(), keptBits.end() - keptBits.size() % 8));
        EXPECT_EQ(std::vector(line.begin(), line.begin() + want.size()), want);
    }
}

}  // namespace
}  // namespace kt
