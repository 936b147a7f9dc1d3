// The level test's limits: the red plane of a 16-bit dark line against the floor and ceiling,
// and the average line minimum of each channel of an 8-bit white capture against its floor.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "diag/level_limits.h"

namespace kt {
namespace {

// A dark line buffer: red samples of 1000 with two placed extremes; the green and blue
// planes hold values the red range must not see.
std::vector<uint8_t> DarkLine(uint16_t low, uint16_t high) {
    std::vector<uint8_t> line(kDarkBufferBytes, 0xFF);
    auto put = [&](size_t i, uint16_t v) {
        line[2 * i] = uint8_t(v >> 8);
        line[2 * i + 1] = uint8_t(v);
    };
    for (size_t i = 0; i < kLevelSamples; ++i) put(i, 1000);
    put(17, low);
    put(kLevelSamples - 1, high);  // the last red sample counts
    put(kLevelSamples, 0);         // the first green sample does not
    return line;
}

TEST(DarkLevelLimit, FloorAndCeilingOfTheRedPlane) {
    struct Case {
        uint16_t low, high;
        bool reached;
        Result verdict;
    };
    for (Case c : {Case{20, 13824, true, Ok}, Case{20, 13825, true, ErrLevelTest},
                   Case{16, 5000, true, Ok}, Case{20, 13824, false, ErrLevelTest}}) {
        auto line = DarkLine(c.low, c.high);
        SampleRange r = RedPlaneRange(line.data());
        EXPECT_EQ(r.min, c.low);
        EXPECT_EQ(r.max, c.high);
        EXPECT_EQ(DarkVerdict(c.reached, r.max), c.verdict) << c.high << " " << c.reached;
    }
    EXPECT_EQ(kDarkLineBytes, 30624u);
    EXPECT_EQ(kDarkBufferBytes, 30630u);
}

// 8 white lines in which channel c's line l has minimum minima[c][l]; the two bytes after each
// plane are 0 and must not count.
std::vector<uint8_t> WhiteLines(const std::array<std::array<uint8_t, 8>, 3>& minima) {
    std::vector<uint8_t> lines(kWhiteLines * kWhiteLineBytes, 0);
    for (uint32_t l = 0; l < kWhiteLines; ++l)
        for (uint32_t c = 0; c < 3; ++c) {
            uint8_t* plane = lines.data() + l * kWhiteLineBytes + c * kWhitePlaneBytes;
            for (uint32_t i = 0; i < kLevelSamples; ++i) plane[i] = 250;
            plane[(l * 613 + c * 97) % kLevelSamples] = minima[c][l];
        }
    return lines;
}

TEST(WhiteLevelLimit, AverageLineMinimumPerChannel) {
    using Minima = std::array<std::array<uint8_t, 8>, 3>;
    auto flat = [](uint8_t v) { return std::array<uint8_t, 8>{v, v, v, v, v, v, v, v}; };
    struct Case {
        Minima minima;
        std::array<uint8_t, 3> averages;
        Result verdict;
    };
    const std::vector<Case> cases = {
        {{flat(120), flat(95), flat(88)}, {120, 95, 88}, ErrLevelTest},
        {{flat(120), flat(95), flat(89)}, {120, 95, 89}, Ok},
        // 711 / 8 = 88.875 truncates to 88; 713 / 8 = 89.125 to 89.
        {{flat(200), std::array<uint8_t, 8>{88, 88, 88, 88, 88, 88, 88, 95}, flat(200)},
         {200, 88, 200},
         ErrLevelTest},
        {{std::array<uint8_t, 8>{89, 89, 89, 89, 89, 89, 89, 90}, flat(200), flat(200)},
         {89, 200, 200},
         Ok},
    };
    for (const Case& c : cases) {
        auto lines = WhiteLines(c.minima);
        auto averages = WhiteMinimumAverages(lines.data());
        EXPECT_EQ(averages, c.averages);
        EXPECT_EQ(WhiteVerdict(averages), c.verdict);
    }
    EXPECT_EQ(kWhiteLineBytes, 15318u);
}

}  // namespace
}  // namespace kt
