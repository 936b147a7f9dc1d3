// ReadScan output, byte for byte, for every chip mode and conversion, against a model of the
// chip's stream computed here; and the same bytes whatever the count per call.
#include <vector>

#include "engine/engine_state.h"
#include "engine_test_env.h"
#include "read_scan_cases.h"

namespace kt::test {
namespace {

// The host image a plan must produce from the device's stream, computed from the plan's
// meaning: which chip lines and samples are kept, the window, the packing and conversions.
struct Model {
    PlanSpec s;
    uint32_t pixels;  // host pixels per line
    bool bitsOut;     // one bit per pixel to the host
    uint32_t LineBytes() const {
        return bitsOut ? (pixels + 7) / 8
                       : (Colour() && s.colourConversion == 0 ? 3 * pixels : pixels);
    }
    bool Colour() const { return s.chipMode == 4; }

    // Chip sample index (per channel line) of host pixel x.
    uint32_t Sample(uint32_t x) const {
        uint32_t first = s.widthAdjust == 2 ? 1 : 0;  // the extra left pixel is dropped
        return first + (s.widened ? s.windowOffset : 0) + x;
    }
    // Chip line index (all channel lines counted) of channel c of host line y.
    uint32_t ChipLine(uint32_t y, uint32_t c) const {
        uint32_t scanned = s.resample ? 2 * y + 1 : y;  // 600 to 300 keeps lines 1, 3, 5...
        if (!s.resample && s.planLines < s.scanLines) scanned = SpreadLine(y);
        return s.skipLines + (Colour() ? 3 * scanned + c : scanned);
    }
    // Fewer host lines than scanned ones: the y-th line the spread keep map keeps (the map
    // itself is checked in keep_maps_test).
    uint32_t SpreadLine(uint32_t y) const {
        std::vector<uint8_t> map(s.scanLines + 2, 0);
        SpreadKeepMap(map, static_cast<uint16_t>(s.scanLines), static_cast<uint16_t>(s.planLines),
                      0);
        for (uint32_t line = 0; line < s.scanLines; ++line)
            if (map[line] && y-- == 0) return line;
        return s.scanLines;
    }
    uint8_t Bit(uint32_t line, uint32_t bit) const {
        return (ImageByte(line, bit / 8) >> (7 - bit % 8)) & 1;
    }
    std::vector<uint8_t> Image() const {
        std::vector<uint8_t> out;
        for (uint32_t y = 0; y < s.planLines; ++y) {
            std::vector<uint8_t> line(LineBytes(), 0);
            for (uint32_t x = 0; x < pixels; ++x) {
                uint8_t v;
                if (s.chipMode == 0) {
                    v = Bit(ChipLine(y, 0), Sample(x));
                } else if (Colour()) {
                    uint8_t ch[3];
                    for (uint32_t c = 0; c < 3; ++c) ch[c] = ImageByte(ChipLine(y, c), Sample(x));
                    if (s.colourConversion == 0) {
                        for (uint32_t c = 0; c < 3; ++c) line[3 * x + c] = ch[c];
                        continue;
                    }
                    v = s.colourConversion == 1 ? ch[1] : ch[1] >= 128;
                } else {
                    v = ImageByte(ChipLine(y, 0), Sample(x));
                    if (bitsOut) v = v >= 128;
                }
                if (bitsOut)
                    line[x / 8] |= static_cast<uint8_t>(v << (7 - x % 8));
                else
                    line[x] = v;
            }
            out.insert(out.end(), line.begin(), line.end());
        }
        return out;
    }
};

struct Case {
    const char* name;
    Model model;
};

constexpr uint32_t kMeasuredScanLines = 3;  // host lines of each measured scan here

// Line counts stay small; skip lines are those of the resolution (32/600 inch). The scans the
// benchmark measures follow, with a few lines each.
std::vector<Case> Cases() {
    std::vector<Case> cases = {
        {"colour interleave 600",
         {{.chipMode = 4,
           .chipLineBytes = 702,
           .scanLines = 5,
           .skipLines = 3 * 32,
           .planLineBytes = 3 * 700,
           .planLines = 5,
           .chipYResolution = 600},
          700,
          false}},
        {"mode 5 vertical keeping",
         {{.chipMode = 4,
           .chipLineBytes = 1202,
           .scanLines = 8,
           .skipLines = 96,
           .planLineBytes = 3 * 1200,
           .planLines = 4,
           .resample = true,
           .chipYResolution = 600,
           .hostYResolution = 300},
          1200,
          false}},
        {"gray odd width, extra pixel right",
         {{.chipMode = 2,
           .chipLineBytes = 5106,
           .scanLines = 3,
           .skipLines = 32,
           .planLineBytes = 5103,
           .planLines = 3,
           .widthAdjust = 1},
          5103,
          false}},
        {"gray odd width, extra pixel left",
         {{.chipMode = 2,
           .chipLineBytes = 5106,
           .scanLines = 3,
           .skipLines = 32,
           .planLineBytes = 5103,
           .planLines = 3,
           .widthAdjust = 2},
          5103,
          false}},
        {"widened colour window",
         {{.chipMode = 4,
           .chipLineBytes = 722,
           .scanLines = 4,
           .skipLines = 48,
           .planLineBytes = 3 * 720,
           .planLines = 4,
           .widened = true,
           .windowOffset = 37,
           .windowPixels = 300,
           .windowBytes = 900},
          300,
          false}},
        {"widened gray window",
         {{.chipMode = 2,
           .chipLineBytes = 1922,
           .scanLines = 4,
           .skipLines = 16,
           .planLineBytes = 1920,
           .planLines = 4,
           .widened = true,
           .windowOffset = 601,
           .windowPixels = 333,
           .windowBytes = 333},
          333,
          false}},
        {"driver line art",
         {{.chipMode = 2,
           .chipLineBytes = 2402,
           .scanLines = 4,
           .skipLines = 16,
           .planLineBytes = 2400,
           .planLines = 4,
           .lineConversion = 3},
          2400,
          true}},
        {"driver line art, widened",
         {{.chipMode = 2,
           .chipLineBytes = 1922,
           .scanLines = 3,
           .skipLines = 8,
           .planLineBytes = 1920,
           .planLines = 3,
           .widened = true,
           .windowOffset = 77,
           .windowPixels = 256,
           .windowBytes = 256,
           .lineConversion = 3},
          256,
          true}},
        {"chip line art, widened, offset inside a byte",
         {{.chipMode = 0,
           .chipLineBytes = 81,
           .scanLines = 5,
           .skipLines = 16,
           .planLineBytes = 79,
           .planLines = 5,
           .widened = true,
           .windowOffset = 13,
           .windowPixels = 64,
           .windowBytes = 8,
           .chipXResolution = 75},
          64,
          true}},
        {"gray, lines dropped",
         {{.chipMode = 2,
           .chipLineBytes = 302,
           .scanLines = 40,
           .skipLines = 16,
           .planLineBytes = 300,
           .planLines = 29},
          300,
          false}},
        {"chip line art, widened, many short lines, lines dropped",
         {{.chipMode = 0,
           .chipLineBytes = 81,
           .scanLines = 60,
           .skipLines = 8,
           .planLineBytes = 79,
           .planLines = 45,
           .widened = true,
           .windowOffset = 13,
           .windowPixels = 64,
           .windowBytes = 8,
           .chipXResolution = 75},
          64,
          true}},
        {"150 dpi colour to gray",
         {{.chipMode = 4,
           .chipLineBytes = 642,
           .scanLines = 4,
           .skipLines = 24,
           .planLineBytes = 3 * 640,
           .planLines = 4,
           .colourConversion = 1,
           .chipYResolution = 150,
           .chipXResolution = 150},
          640,
          false}},
        {"75 dpi colour to line art",
         {{.chipMode = 4,
           .chipLineBytes = 642,
           .scanLines = 4,
           .skipLines = 12,
           .planLineBytes = 3 * 640,
           .planLines = 4,
           .widened = true,
           .windowOffset = 20,
           .windowPixels = 600,
           .windowBytes = 1800,
           .colourConversion = 2,
           .chipYResolution = 75,
           .chipXResolution = 75},
          600,
          true}},
    };
    for (const MeasuredScan& m : MeasuredScans())
        cases.push_back({m.name, {WithHostLines(m.spec, kMeasuredScanLines), m.pixels, m.bitsOut}});
    return cases;
}

class ReadScanOutput : public EngineTest {};

TEST_F(ReadScanOutput, OneCallOfTheWholeImage) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        Start(c.model.s);
        std::vector<uint8_t> want = c.model.Image();
        std::vector<uint8_t> got(want.size(), 0xA5);
        ASSERT_EQ(ReadScan(0, got.data(), static_cast<uint32_t>(got.size())), 1) << LastErrorCode();
        EXPECT_EQ(got, want);
        EXPECT_EQ(StopScan(), 1);
        device_.reset();
    }
}

// Small rings (a few lines, wrapping many times) and odd counts per call. A colour line's
// channels stay in a ring of three lines; a ring of two cannot hold them.
TEST_F(ReadScanOutput, AnyCountPerCallGivesTheSameBytes) {
    for (const Case& c : Cases()) {
        for (auto [ring, step] : {std::pair{3u, 1u},
                                  {3u, 7u},
                                  {3u, 1000u},
                                  {3u, c.model.LineBytes() + 1},
                                  {2u, 7u},
                                  {2u, c.model.LineBytes() + 1}}) {
            SCOPED_TRACE(std::string(c.name) + " ring " + std::to_string(ring) + " step " +
                         std::to_string(step));
            PlanSpec s = c.model.s;
            s.ringBudget = ring * s.chipLineBytes;
            Start(s, [](ImageSourceDevice& d) { d.SetFillLevels({2, 5, 1, 3, 9}); });
            std::vector<uint8_t> want = c.model.Image();
            std::vector<uint8_t> got;
            std::vector<uint8_t> buf(step);
            while (got.size() < want.size()) {
                uint32_t n =
                    static_cast<uint32_t>(std::min<size_t>(step, want.size() - got.size()));
                ASSERT_EQ(ReadScan(0, buf.data(), n), 1) << LastErrorCode();
                got.insert(got.end(), buf.begin(), buf.begin() + n);
            }
            EXPECT_EQ(got, want);
            EXPECT_EQ(StopScan(), 1);
            device_.reset();
        }
    }
}

}  // namespace
}  // namespace kt::test
