// The pure calculations of the calibration and shading code, as tables worked out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "calib/exposure_calibration.h"
#include "calib/light_calibration.h"
#include "calib/offset_calibration.h"
#include "calibration_run/calibration_pass.h"
#include "control/capture.h"
#include "driver_env.h"
#include "shading/shading_capture.h"
#include "shading/shading_tables.h"
#include "state/shared_state.h"

namespace kt {
namespace {

// A step moves the off time by half its distance to the previous one, truncated, and the level
// only picks the direction. From 2664 with 5306 before it the distance is 2642, so a dark level
// gives 2664 + 1321 = 3985 and a bright one 2664 - 1321 = 1343; the moves after that are 660, 330,
// 165 and 82. Halving towards the fixed bound instead would end at 5223, not 5222.
TEST(ExposureSearch, RepeatedStepsHalveTowardTheNeededSide) {
    struct Case {
        uint8_t level;
        std::vector<uint16_t> offs;
    };
    const Case cases[] = {
        {200, {3985, 4645, 4975, 5140, 5222}},  // too dark: towards the line period 5306
        {255, {1343, 683, 353, 188, 106}},      // too bright: towards the on time 23
    };
    // The documented start of the search: off time (23 + 5306) / 2, the previous one at the
    // calibration line period.
    EXPECT_EQ(kExposureInitialOff, 2664);
    EXPECT_EQ(kExposureInitialPrevious, 5306);
    for (const Case& c : cases) {
        uint16_t off = 2664, previous = 5306;
        uint16_t before = off;
        for (uint16_t expected : c.offs) {
            EXPECT_FALSE(ExposureSearchStep(off, previous, c.level));
            EXPECT_EQ(off, expected) << int(c.level);
            // The step must hand back the off time it started from as the new previous one,
            // because the next move is half the distance between the two.
            EXPECT_EQ(previous, before);
            before = off;
        }
    }
}

// Levels 245 to 250 count as converged. A converged step leaves both times alone, so the caller
// can use the off time that produced the measured level.
TEST(ExposureSearch, TheBandIsInclusive) {
    const struct {
        uint8_t level;
        bool converged;
    } cases[] = {{244, false}, {245, true}, {248, true}, {250, true}, {251, false}};
    for (const auto& c : cases) {
        uint16_t off = 1000, previous = 3000;
        EXPECT_EQ(ExposureSearchStep(off, previous, c.level), c.converged) << int(c.level);
        if (c.converged) {
            EXPECT_EQ(off, 1000);
            EXPECT_EQ(previous, 3000);
        }
    }
}

// Bit 0x20 is the sign and the low five bits are the magnitude, so adding to a negative offset
// first shrinks its magnitude. 0x22 is -2, and adding 5 gives +3, stored as 0x03. A sum of zero is
// stored as 0x00, not as the negative zero 0x20, and the magnitude stops at 0x1F so that it cannot
// carry into the sign bit.
TEST(Offset, AddWorksOnSignMagnitude) {
    const struct {
        uint8_t offset, n, result;
    } cases[] = {
        {0x00, 1, 0x01}, {0x1E, 1, 0x1F}, {0x1F, 1, 0x1F}, {0x10, 20, 0x1F},  // raising, capped
        {0x25, 1, 0x24}, {0x25, 5, 0x00}, {0x21, 1, 0x00},                    // lowering
        {0x22, 5, 0x03}, {0x20, 1, 0x01},                                     // crosses zero
    };
    for (const auto& c : cases) {
        uint8_t v = c.offset;
        OffsetAdd(v, c.n);
        EXPECT_EQ(v, c.result) << std::hex << int(c.offset) << " + " << int(c.n);
    }
}

TEST(Offset, LineMinimum) {
    const uint8_t samples[] = {9, 7, 3, 8, 2, 6};
    EXPECT_EQ(LineMinimum(samples, 6), 2);
    EXPECT_EQ(LineMinimum(samples, 3), 3);
    // The first byte is the starting minimum even for a count of zero, so the buffer must hold at
    // least one sample.
    EXPECT_EQ(LineMinimum(samples, 0), 9);  // the first byte
}

// Among the listed resolutions 16-bit values are the 8-bit ones plus 0x20. The fallback for
// another resolution depends on the depth: 200 dpi gets the 600 dpi value at 16 bits but the 300
// dpi value at 8 bits. Depths 0 and 1 give the 8-bit value here.
TEST(Capture, ScanModeValueIncludingFallbacks) {
    const struct {
        uint16_t res;
        uint8_t bits, value;
    } cases[] = {{75, 16, 0x3E},  {150, 16, 0x3C}, {300, 16, 0x3A}, {600, 16, 0x38},
                 {75, 8, 0x1E},   {150, 8, 0x1C},  {300, 8, 0x1A},  {600, 8, 0x18},
                 {200, 16, 0x38}, {200, 8, 0x1A},  {1200, 1, 0x1A}, {300, 0, 0x1A}};
    for (const auto& c : cases)
        EXPECT_EQ(ScanModeValue(c.res, c.bits), c.value) << c.res << "/" << int(c.bits);
}

// n lines of `width` big-endian samples, column c of line i = f(c, i).
template <typename F>
std::vector<uint8_t> Lines(size_t n, size_t width, F f) {
    std::vector<uint8_t> b(2 * n * width);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < width; ++c) {
            const uint16_t v = f(c, i);
            b[2 * (i * width + c)] = static_cast<uint8_t>(v >> 8);
            b[2 * (i * width + c) + 1] = static_cast<uint8_t>(v);
        }
    return b;
}
// The mean functions overwrite the start of their big-endian input with one result per column in
// host byte order, so results are read back without swapping. The memcpy avoids casting a byte
// pointer to a wider type.
uint16_t HostSample(const std::vector<uint8_t>& b, size_t c) {
    uint16_t v;
    std::memcpy(&v, b.data() + 2 * c, 2);
    return v;
}

TEST(ColumnMeans, TrimmedMeanDropsTwoLowestAndThreeHighest) {
    // Column 0: 0..31 in scrambled order -> (2 + ... + 28) / 27 = 15. Column 1: all 0x1234.
    // Column 2: 30 values of 100, two of 0 and three of 60000 -> 100.
    auto b = Lines(32, 3, [](size_t c, size_t i) -> uint16_t {
        // 7 and 32 share no factor, so i * 7 mod 32 takes each value from 0 to 31 once, out of
        // order.
        if (c == 0) return static_cast<uint16_t>((i * 7) % 32);
        if (c == 1) return 0x1234;
        // The outliers exactly fill the trimmed places, two low and three high. Keeping a single
        // zero among the 27 averaged samples would already pull the mean below 100.
        return i < 2 ? 0 : (i >= 29 ? 60000 : 100);
    });
    TrimmedColumnMean(b.data(), 32, 3);
    EXPECT_EQ(HostSample(b, 0), 15);
    EXPECT_EQ(HostSample(b, 1), 0x1234);
    EXPECT_EQ(HostSample(b, 2), 100);
    // A single line leaves nothing to trim, yet it must still be converted to host order. The two
    // bytes of 0xBEEF differ, so a missing swap would show.
    auto one = Lines(1, 2, [](size_t c, size_t) -> uint16_t { return c ? 0xBEEF : 7; });
    TrimmedColumnMean(one.data(), 1, 2);
    EXPECT_EQ(HostSample(one, 0), 7);
    EXPECT_EQ(HostSample(one, 1), 0xBEEF);
}

// The results are on a quarter scale, so a full 16-bit sample ends at 16383 at most. The mean is
// truncated: 8 to 15 add up to 92, and 92 / 8 = 11.5 gives 11.
TEST(ColumnMeans, UpperHalfMeanAveragesTheEightHighestOfSixteenQuarters) {
    // Column 0: samples 4 x (0..15) scrambled: quarters 0..15, the 8 highest 8..15 -> 11.
    // Column 1: eight samples 4000 and eight 40000 -> 10000. Column 2: 16383 x 4 -> 16383.
    auto b = Lines(16, 3, [](size_t c, size_t i) -> uint16_t {
        if (c == 0) return static_cast<uint16_t>(4 * ((i * 5) % 16));
        if (c == 1) return i % 2 ? 4000 : 40000;
        return 65532;
    });
    UpperHalfColumnMean(b.data(), 16, 3);
    EXPECT_EQ(HostSample(b, 0), 11);
    EXPECT_EQ(HostSample(b, 1), 10000);
    EXPECT_EQ(HostSample(b, 2), 16383);
    // One line has no upper half to choose, but its sample is still quartered: 403 / 4 gives 100.
    auto one = Lines(1, 1, [](size_t, size_t) -> uint16_t { return 403; });
    UpperHalfColumnMean(one.data(), 1, 1);
    EXPECT_EQ(HostSample(one, 0), 100);
}

// The expected values are the average less 185, not below zero, with the two lowest bits cleared.
// 188 leaves 3 and becomes 0, while 190 leaves 5 and becomes 4.
TEST(ShadingValues, DarkTableValues) {
    const struct {
        uint16_t average, value;
    } cases[] = {{0, 0}, {185, 0}, {186, 0}, {188, 0}, {189, 4}, {190, 4}, {193, 8}, {1185, 1000}};
    for (const auto& c : cases) EXPECT_EQ(DarkTableValue(c.average), c.value) << c.average;
}

// The factor f is 1, 0.98 and 0.95 for channels 0, 1 and 2. An average of 4736 gives 65532, just
// under the limit; 4735 would give 65546 and be held at 65535.
TEST(ShadingValues, WhiteGains) {
    // 16384 x f x 18943 / v, truncated and limited.
    const struct {
        uint16_t average;
        unsigned channel;
        uint16_t gain;
    } cases[] = {{16383, 0, 18944}, {16383, 1, 18565}, {16383, 2, 17996}, {1, 0, 65535},
                 {1, 1, 65535},     {1, 2, 65535},     {18943, 0, 16384}, {4736, 0, 65532}};
    for (const auto& c : cases)
        EXPECT_EQ(WhiteGain(c.average, c.channel), c.gain) << c.average << "/" << c.channel;
}

TEST(ShadingValues, BufferLimitsOfTheShadingCaptures) {
    const struct {
        uint32_t line_bytes;
        bool large;
        uint8_t value;
    } cases[] = {{6 * 2552, false, 152},
                 {6 * 5104, false, 137},
                 {2 * 2552, false, 159},
                 {2 * 5104, false, 157},
                 {6 * 2552, true, 37}};
    for (const auto& c : cases)
        EXPECT_EQ(ShadingBufferLimit(c.line_bytes, c.large), c.value) << c.line_bytes;
}

// The level changes between t = 935 and t = 936, after truncating division: 6000000 / 6417 gives
// 935 and 0x1F, 6000000 / 6410 gives 936 and 0x33.
TEST(ShadingValues, DataRateChoosesTheMotorLevel) {
    // t = 48000000 / (C / 2 + 1) / 8 / T: C = 0 gives 6000000 / T.
    EXPECT_EQ(WhiteCaptureMotorLevel(0, 6417), 0x1F);   // t = 935
    EXPECT_EQ(WhiteCaptureMotorLevel(0, 6410), 0x33);   // t = 936
    EXPECT_EQ(WhiteCaptureMotorLevel(10, 500), 0x33);   // single channel, C = 10: t = 2000
    EXPECT_EQ(WhiteCaptureMotorLevel(22, 250), 0x33);   // C = 22: t = 2000
    EXPECT_EQ(WhiteCaptureMotorLevel(10, 996), 0x33);   // 1000000 / 996 = 1004
    EXPECT_EQ(WhiteCaptureMotorLevel(10, 1100), 0x1F);  // 909
}

// Without the large flag the values equal u / 2 + 1 in whole numbers: 15312 bytes give u = 14 and
// 8, 61248 bytes give u = 59 and 30.
TEST(CapturePreparation, BufferThresholdsOfTheDarkAndWhiteCaptures) {
    // Dark: L = R x 3 x 5104 / 600 (colour); white: four times that; u = L >> 10.
    const struct {
        uint32_t length;
        uint8_t value;
    } cases[] = {{7656, 4}, {15312, 8}, {2552, 2}, {5104, 3}, {30624, 15}, {61248, 30}};
    for (const auto& c : cases)
        EXPECT_EQ(CaptureBufferThreshold(c.length, false), c.value) << c.length;
    EXPECT_EQ(CaptureBufferThreshold(61248, true), 7);
}

class StripSearch : public ::testing::Test {
  protected:
    void SetUp() override { test::ResetDriverState(); }
    // 50 colour lines of 8-bit samples; every plane dark except what a test puts there.
    std::vector<uint8_t> lines = std::vector<uint8_t>(kStripSearchBytes, 20);
    // A line holds its red, green and blue planes one after another, so green starts one plane in.
    // A pixel index of kCalibrationSamples or just above lands in the spare bytes of the plane.
    void SetGreen(uint32_t line, uint32_t pixel, uint8_t v) {
        lines[line * kColourCalibrationLineBytes + kCalibrationPlaneBytes + pixel] = v;
    }
};

TEST_F(StripSearch, ThresholdFollowsTheGreenLevel) {
    EXPECT_EQ(StripThreshold(250), 137);
    EXPECT_EQ(StripThreshold(0), 0);
    EXPECT_EQ(StripThreshold(255), 141);
}

TEST_F(StripSearch, FirstGreenLineAtTheThresholdSetsBothOffsets) {
    // The search takes the green level from the process state, not from an argument, so it has to
    // be set before the call. 250 makes the threshold 137.
    Process().calib.GreenLevel = 250;
    // Bright red and blue planes and the 2 spare bytes of the green plane do not count.
    for (uint32_t i = 0; i < 12; ++i) {
        lines[i * kColourCalibrationLineBytes + 5] = 255;
        lines[i * kColourCalibrationLineBytes + 2 * kCalibrationPlaneBytes + 5] = 255;
        SetGreen(i, kCalibrationSamples, 255);
        SetGreen(i, 100, 136);
    }
    SetGreen(12, 2551, 137);
    SetGreen(20, 0, 200);
    ASSERT_EQ(LocateReferenceStrip(Shared().scan.control, lines.data(), kStripSearchLines), Ok);
    EXPECT_EQ(Shared().scan.control.StripOffset, 48);
    EXPECT_EQ(Shared().scan.control.ScanOriginOffset, 48);
}

TEST_F(StripSearch, NoLineAtTheThresholdFailsAndKeepsTheOffsets) {
    Process().calib.GreenLevel = 250;
    Shared().scan.control.StripOffset = 172;
    Shared().scan.control.ScanOriginOffset = 172;
    // Each line comes within one of the threshold, at a different pixel, so a comparison that is
    // off by one would find a strip here.
    for (uint32_t i = 0; i < kStripSearchLines; ++i) SetGreen(i, i * 50, 136);
    EXPECT_EQ(LocateReferenceStrip(Shared().scan.control, lines.data(), kStripSearchLines),
              ErrStripNotFound);
    EXPECT_EQ(Shared().scan.control.StripOffset, 172);
    EXPECT_EQ(Shared().scan.control.ScanOriginOffset, 172);
}

// Zero is a valid result and must be written. Starting from 40 tells a stored zero apart from an
// offset left untouched.
TEST_F(StripSearch, ABrightFirstLineOrAZeroLevelGivesOffsetZero) {
    Shared().scan.control.StripOffset = 40;
    Process().calib.GreenLevel = 0;  // threshold 0: line 0 always matches
    ASSERT_EQ(LocateReferenceStrip(Shared().scan.control, lines.data(), kStripSearchLines), Ok);
    EXPECT_EQ(Shared().scan.control.StripOffset, 0);
    Shared().scan.control.StripOffset = 40;
    Process().calib.GreenLevel = 250;
    SetGreen(0, 7, 250);
    ASSERT_EQ(LocateReferenceStrip(Shared().scan.control, lines.data(), kStripSearchLines), Ok);
    EXPECT_EQ(Shared().scan.control.StripOffset, 0);
}

}  // namespace
}  // namespace kt
