// The pixel path: dark subtraction, white gain on the 14-bit scale with its clip, the gamma
// banks (bank 2 for single-channel lines), one-bit packing, and sample byte order.
#include <gtest/gtest.h>

#include "sim_host.h"

namespace {

using simtest::SimHost;

// Captures a short line of the white lid under chosen correction and mode settings and checks the
// output bytes against the arithmetic expected of them. Tests fill the dark, white or gamma
// memories first, then call Line, which sets up the scan, reads the data and returns it, with
// Sample picking out 16-bit values. Each capture runs on a fresh SimHost, so comparing two of them
// relies on the simulator giving the same line both times.
void Memory(SimHost& h, uint8_t bank, uint8_t kind, const std::vector<uint8_t>& data) {
    h.WriteReg(0x03, static_cast<uint8_t>(bank << 2 | kind));
    h.WriteReg(0x04, 0);
    h.WriteReg(0x05, 0);
    h.Write(0x06, data);
}

// High byte first, the order Sample reads back: 1000 becomes 0x03, 0xE8.
std::vector<uint8_t> Words(int n, uint16_t v) {
    std::vector<uint8_t> w;
    for (int i = 0; i < n; ++i)
        w.push_back(static_cast<uint8_t>(v >> 8)), w.push_back(static_cast<uint8_t>(v));
    return w;
}

// A lit 600-dpi capture of the white lid, one line, registers as given.
std::vector<uint8_t> Line(SimHost& h, uint8_t channels, uint8_t mode, uint8_t correction) {
    h.LoadPowerUpTable();
    h.scanner.SetDocument(nullptr);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a vector.
    EXPECT_TRUE(h.FindHome());
    h.Write16(0x4A, 500);
    h.WriteReg(0x07, 0x05);
    EXPECT_TRUE(h.WaitIdle());
    h.WriteReg(0x26, channels);
    h.WriteReg(0x29, (channels & 7) == 5 ? 2 : 3);
    h.WriteReg(0x09, mode);
    h.Write16(0x22, 75);
    // The window runs from 75 to 139, which makes the 64 pixels the tests loop over.
    h.Write16(0x24, 75 + 64);
    // The three register pairs sit four apart: 0x2C/0x2E, 0x30/0x32 and 0x34/0x36.
    for (int l = 0; l < 3; ++l) {
        h.Write16(static_cast<uint8_t>(0x2C + 4 * l), 23);
        h.Write16(static_cast<uint8_t>(0x2E + 4 * l), 1280);
    }
    h.WriteReg(0x45, 0x03);
    h.WriteReg(0x42, correction);
    h.WriteReg(0x07, 0x03);
    h.Sleep(100);
    const int planes = (channels & 7) == 5 ? 3 : 1;
    const int bits = (mode & 0x18) == 0 ? 1 : ((mode & 0x20) ? 16 : 8);
    const int step = 1 << ((mode >> 1) & 3);
    // Per plane, the samples plus two extra bytes: 130 at 16 bits, 66 at 8 bits, and 3 for one-bit
    // at step 8, where 8 pixels pack into one byte.
    std::vector<uint8_t> d = h.Read(0x00, planes * ((64 / step) * bits / 8 + 2));
    h.WriteReg(0x07, 0x00);
    return d;
}

uint16_t Sample(const std::vector<uint8_t>& d, int i) {
    return static_cast<uint16_t>(d[2 * i] << 8 | d[2 * i + 1]);
}

TEST(PixelPath, DarkSubtractionAndWhiteGainFollowTheFourteenBitRule) {
    SimHost raw_host;
    // Correction 0x20 is the uncorrected baseline; 0x24 adds dark subtraction, 0x22 white gain,
    // and 0x26 both.
    std::vector<uint8_t> raw = Line(raw_host, 0x14, 0x38, 0x20);
    SimHost h;
    Memory(h, 2, 0, Words(64, 1000));   // dark: 1000
    Memory(h, 2, 1, Words(64, 20000));  // white gain 20000 / 16384
    std::vector<uint8_t> dark = Line(h, 0x14, 0x38, 0x24);
    SimHost g;
    Memory(g, 2, 0, Words(64, 1000));
    Memory(g, 2, 1, Words(64, 20000));
    std::vector<uint8_t> both = Line(g, 0x14, 0x38, 0x26);
    for (int i = 0; i < 64; ++i) {
        const uint32_t r = Sample(raw, i);
        // Keeps the unsigned r - 1000 below from wrapping around.
        ASSERT_GT(r, 1000u);
        EXPECT_EQ(Sample(dark, i), r - 1000) << i;
        // Gain works on 14 bits: drop two bits, multiply by gain / 16384, clip at 16383, then
        // scale back by 4. For r = 41000: 40000 / 4 = 10000, times 20000 / 16384 gives 12207, read
        // out as 48828.
        const uint32_t c = std::min<uint32_t>(16383, ((r - 1000) / 4) * 20000 / 16384);
        EXPECT_EQ(Sample(both, i), c * 4) << i;
    }
}

TEST(PixelPath, WhiteGainClipsAtFullScale) {
    SimHost h;
    Memory(h, 2, 1, Words(64, 65535));
    std::vector<uint8_t> d = Line(h, 0x14, 0x38, 0x22);
    // A gain of 65535 is almost fourfold, so 14-bit samples from 4096 up hit the limit, read out
    // as 65532.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(Sample(d, i), 16383 * 4);
}

TEST(PixelPath, EightBitSamplesGoThroughTheirChannelsGammaBank) {
    SimHost h;
    // Banks map everything to their own number + 10: the bank used shows in the output.
    for (uint8_t b = 0; b < 3; ++b)
        Memory(h, b, 2, std::vector<uint8_t>(4096, static_cast<uint8_t>(10 + b)));
    std::vector<uint8_t> colour = Line(h, 0x15, 0x18, 0x20);
    // Planes follow one another, 66 bytes apart. The banks are constant, so the result does not
    // depend on how bright the lid is.
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 64; ++i) EXPECT_EQ(colour[p * 66 + i], 10 + p);
    SimHost s;
    for (uint8_t b = 0; b < 3; ++b)
        Memory(s, b, 2, std::vector<uint8_t>(4096, static_cast<uint8_t>(10 + b)));
    std::vector<uint8_t> gray = Line(s, 0x14, 0x18, 0x20);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(gray[i], 12) << "single channel uses bank 2";
}

TEST(PixelPath, OneBitPacksTheTopBitOfTheGammaOutput) {
    SimHost h;
    std::vector<uint8_t> table(4096, 0x00);
    Memory(h, 2, 2, table);
    std::vector<uint8_t> black = Line(h, 0x14, 0x06, 0x20);  // 75 dpi: 8 pixels, 1 byte
    ASSERT_EQ(black.size(), 3u);
    EXPECT_EQ(black[0], 0x00);
    SimHost w;
    // 0x80 has just the top bit set, the smallest table value that must still give a 1; eight such
    // pixels fill the byte to 0xFF.
    Memory(w, 2, 2, std::vector<uint8_t>(4096, 0x80));
    std::vector<uint8_t> white = Line(w, 0x14, 0x06, 0x20);
    EXPECT_EQ(white[0], 0xFF);
    EXPECT_EQ(white[1], 0x00) << "extra bytes";
}

}  // namespace
