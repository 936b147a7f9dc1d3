// Scan programming: requests through SetScanParameter against the scan plan and the prepared
// register bank. Expected values are worked out by hand from the geometry rules (variant A
// table, sensor start 75, no scan origin offset, chip revision flag 1, register 0x51 at 0xFC).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "state/shared_state.h"
#include "control/power_up.h"
#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "link/registers.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "scripted_device.h"

namespace kt {
namespace {

struct Request {
    uint16_t x, y, left, top, width, height;
    uint8_t mode, depth;
    uint16_t flags = 0;
};

struct Expect {
    uint16_t chip_mode;
    uint8_t colour_conversion, line_conversion;
    uint16_t chip_y;
    uint16_t chip_line_bytes, skip;
    uint32_t chip_lines, total;
    uint8_t width_adjust, widened;
    uint16_t window_pixels, window_offset, window_bytes, chip_offset;
    uint16_t chip_left, start_distance;
    uint8_t near_far_end;
    uint16_t tail_wait;
    uint8_t alt_motor;
    uint16_t plan_line_bytes;
    uint32_t plan_lines;
    // registers (scan values)
    uint8_t r08, r09;
    uint16_t line_period, window_start, window_end;
    uint8_t r26, r29, gain, r4e, r50, r57;
    uint16_t step_period, phase;
    // data status
    uint32_t status_line_bytes, status_lines;
};

struct Case {
    const char* name;
    Request req;
    Expect e;
};

// Field order of Expect:
// chip_mode conv lineconv chip_y | clb skip chip_lines total | adj widened | wpix woff wbytes
// choff | chip_left start | nfe tail alt | plb plines | r08 r09 lp wstart wend | r26 r29 gain
// r4e r50 r57 | step phase | status bytes, lines
const Case kCases[] = {
    {"Colour600FullPage",
     {600, 600, 0, 0, 5104, 7016, 4, 24},
     {4,  0,    0,    600, 5106, 96,   21144, 107961264u, 0,    0,    0,     0,
      0,  0,    0,    248, 1,    3000, 0,     15312,      7016, 10,   0x18,  5306,
      75, 5179, 0x15, 2,   1,    140,  0x3F,  0x1F,       1992, 7968, 15312, 7016}},
    {"Gray600OddWidthRight",
     {600, 600, 0, 0, 5103, 600, 2, 8},
     {2,  0,    0,    600, 5106, 32,  632,  3226992u, 1,   0,    0,    0,
      0,  0,    0,    248, 0,    0,   0,    5103,     600, 10,   0x18, 5306,
      75, 5179, 0x14, 3,   1,    140, 0x3F, 0x1F,     664, 2656, 5103, 600}},
    {"Gray600OddWidthLeft",
     {600, 600, 1, 0, 5103, 600, 2, 8},
     {2,  0,    0,    600, 5106, 32,  632,  3226992u, 2,   0,    0,    0,
      0,  0,    0,    248, 0,    0,   0,    5103,     600, 10,   0x18, 5306,
      75, 5179, 0x14, 3,   1,    140, 0x3F, 0x1F,     664, 2656, 5103, 600}},
    {"LineArt300",
     {300, 300, 0, 0, 5104, 600, 0, 1},
     {2,    0,   3,  300,  2554, 16, 316,  807064u, 0, 0, 0,   0,    0,    0,   0,    248, 0,  0, 0,
      2552, 300, 10, 0x1A, 5306, 75, 5179, 0x14,    3, 6, 143, 0x3F, 0x2C, 332, 1328, 319, 300}},
    {"LineArt75x300ChipBits",
     {75, 300, 0, 0, 5104, 600, 0, 1},
     {0, 0,  0,   300, 81,   16,   316, 25596u, 0,    1, 632, 0,  79,   0,    0,   248,  0,  2000,
      0, 79, 300, 10,  0x06, 5306, 75,  5179,   0x14, 3, 6,   12, 0x3F, 0x2C, 332, 1328, 79, 300}},
    {"LineArt150PackedWidened",
     {150, 300, 0, 0, 100, 600, 0, 1},
     {2,  0,    3,    300, 1278, 16,   316,  403848u, 0,   1,    24,   0,
      24, 0,    0,    248, 0,    3000, 0,    1276,    300, 22,   0x1C, 5306,
      75, 5179, 0x14, 3,   6,    145,  0x3F, 0x2C,    332, 1328, 3,    300}},
    {"LineArt75x150AsColour",
     {75, 150, 0, 0, 5104, 600, 0, 1},
     {4,    2,    0,    150, 640, 24,   474,  303360u, 0,   1,    632,  0,
      1896, 0,    0,    248, 0,   2000, 0,    1914,    150, 10,   0x1E, 6074,
      75,   5179, 0x15, 2,   6,   47,   0x3F, 0x1F,    570, 2280, 79,   150}},
    {"Colour300NarrowWidened",
     {300, 300, 0, 0, 600, 600, 4, 24},
     {4,   0,    0,    300, 722, 48,   948,  684456u, 0,   1,    300,  0,
      900, 0,    0,    248, 0,   2000, 0,    2160,    300, 6,    0x1A, 5306,
      75,  1515, 0x15, 2,   6,   146,  0x3F, 0x1F,    996, 3984, 900,  300}},
    {"Colour150OddNarrowAtRight",
     {150, 150, 5000, 0, 100, 8, 4, 24},
     {4, 0,    0, 150, 722,  24,   30,   21660u, 0,    1, 25, 695, 75,   695,  5000, 248,  0,  2000,
      0, 2160, 2, 6,   0x1C, 5306, 2295, 5175,   0x15, 2, 6,  11,  0x3F, 0x1F, 498,  1992, 75, 2}},
    {"Gray150x150AsColour",
     {150, 150, 0, 0, 5104, 600, 2, 8},
     {4,    1,   0, 150,  1278, 24, 474,  605772u, 0, 0, 0,   0,    0,    0,   0,    248,  0,  0, 0,
      3828, 150, 6, 0x1C, 5306, 75, 5179, 0x15,    2, 6, 145, 0x3F, 0x1F, 498, 1992, 1276, 150}},
    {"Gray150x300StaysGray",
     {150, 300, 0, 0, 5104, 600, 2, 8},
     {2,  0,    0,    300, 1278, 16,   316,  403848u, 0,   0,    0,    0,
      0,  0,    0,    248, 0,    3000, 0,    1276,    300, 22,   0x1C, 5306,
      75, 5179, 0x14, 3,   6,    145,  0x3F, 0x2C,    332, 1328, 1276, 300}},
    {"Colour75x75AltMotor",
     {75, 75, 0, 0, 5104, 600, 4, 24},
     {4, 0,    0,  75, 640,  12,   237, 151680u, 0,    0, 0, 0,  0,    0,    0,   248,   0,    0,
      1, 1914, 75, 10, 0x1E, 6074, 75,  5179,    0x15, 2, 6, 47, 0x20, 0x33, 285, 18240, 1914, 75}},
    {"Mode5At300",
     {300, 300, 0, 0, 5104, 600, 5, 24},
     {4,  0,    0,    600, 2554, 96,  1896, 4842384u, 0,    0,    0,    0,
      0,  0,    0,    248, 0,    0,   0,    7656,     300,  10,   0x1A, 5306,
      75, 5179, 0x15, 2,   6,    143, 0x3F, 0x1F,     1992, 7968, 7656, 300}},
    {"Gray1200FlagsAltMotor",
     {600, 1200, 0, 0, 5104, 600, 2, 8, 0xC000},
     {2,  0,    0,    1200, 5106, 64,  1264, 6453984u, 0,    0,    0,    0,
      0,  0,    0,    248,  0,    0,   1,    5104,     1200, 10,   0x18, 5306,
      75, 5179, 0x14, 3,    1,    140, 0x20, 0x33,     1328, 5312, 5104, 1200}},
    {"FarEndBoundaryBelow",
     {600, 600, 0, 6000, 5104, 515, 2, 8},
     {2,  0,    0,    600,   5106, 32,  547,  2792982u, 0,   0,    0,    0,
      0,  0,    0,    12248, 0,    0,   0,    5104,     515, 10,   0x18, 5306,
      75, 5179, 0x14, 3,     1,    140, 0x3F, 0x1F,     664, 2656, 5104, 515}},
    {"FarEndBoundaryAt",
     {600, 600, 0, 6000, 5104, 516, 2, 8},
     {2,  0,    0,    600,   5106, 32,   548,  2798088u, 0,   0,    0,    0,
      0,  0,    0,    12248, 1,    2000, 0,    5104,     516, 10,   0x18, 5306,
      75, 5179, 0x14, 3,     1,    140,  0x3F, 0x1F,     664, 2656, 5104, 516}},
    {"FarEndExtension",
     {75, 300, 0, 7000, 64, 8, 4, 24},
     {4, 0,    0, 300, 640,  150,  162, 103680u, 0,    1, 8, 0,  24,   0,    0,    14112, 1,  2000,
      0, 1914, 4, 10,  0x1E, 6074, 75,  5179,    0x15, 2, 6, 47, 0x3F, 0x1F, 1140, 4560,  24, 4}},
};

uint8_t ScanValue(uint8_t r) {
    RegisterSetEntry* e = FindRegisterSetEntry(r);
    return e ? e->scan_value : 0xEE;
}
uint16_t ScanValue16(uint8_t high) {
    return static_cast<uint16_t>(ScanValue(high) << 8 | ScanValue(static_cast<uint8_t>(high + 1)));
}

class ProgramScanTable : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ResetDriverState();
        platform::UseVirtualClock(true);
        Process().control.ModelVariant = 1;
        ResetScanState();
        ASSERT_TRUE(OpenScannerDevice(dev.Path().c_str()));
        dev.SetRegister(0x76, 0x08);  // initialised chip
        dev.SetRegister(0x02, 0x01);  // carriage at home
    }
    ScanParameter Record(const Request& r) {
        ScanParameter p;
        ResetScanner(&p);
        p.XResolution = r.x;
        p.YResolution = r.y;
        p.Left = r.left;
        p.Top = r.top;
        p.Width = r.width;
        p.Height = r.height;
        p.Mode = r.mode;
        p.BitDepth = r.depth;
        p.Flags = r.flags;
        return p;
    }
    test::ScriptedDevice dev;
};

TEST_F(ProgramScanTable, PlanAndBankFollowTheRequest) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Shared().ScanOpenCount.store(0);
        Process().ScanOwner = false;
        ScanParameter p = Record(c.req);
        ASSERT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
        const ScanPlan& plan = Shared().scan.setup.plan;
        const Expect& e = c.e;
        EXPECT_EQ(plan.ChipMode, e.chip_mode);
        EXPECT_EQ(Shared().scan.setup.request.ColourConversion, e.colour_conversion);
        EXPECT_EQ(plan.LineConversion, e.line_conversion);
        EXPECT_EQ(plan.ChipXResolution, c.req.x);
        EXPECT_EQ(plan.ChipYResolution, e.chip_y);
        EXPECT_EQ(plan.ChipLineBytes, e.chip_line_bytes);
        EXPECT_EQ(plan.SkipLines, e.skip);
        EXPECT_EQ(plan.ChipLines, e.chip_lines);
        EXPECT_EQ(plan.ChipTotalBytes, e.total);
        EXPECT_EQ(plan.BytesToRead, e.total);
        EXPECT_EQ(plan.WidthAdjust, e.width_adjust);
        EXPECT_EQ(plan.Widened, e.widened);
        EXPECT_EQ(plan.WindowPixels, e.window_pixels);
        EXPECT_EQ(plan.WindowOffset, e.window_offset);
        EXPECT_EQ(plan.WindowBytes, e.window_bytes);
        EXPECT_EQ(Process().setup.WindowChipOffset, e.chip_offset);
        EXPECT_EQ(plan.ChipLeft, e.chip_left);
        EXPECT_EQ(plan.StartDistance, e.start_distance);
        EXPECT_EQ(plan.NearFarEnd, e.near_far_end);
        EXPECT_EQ(plan.TailWait, e.tail_wait);
        EXPECT_EQ(plan.AltMotor, e.alt_motor);
        EXPECT_EQ(plan.PlanLineBytes, e.plan_line_bytes);
        EXPECT_EQ(plan.PlanLines, e.plan_lines);
        EXPECT_EQ(plan.RingBudget, 4194304u);
        EXPECT_EQ(plan.SingleChannelIndex, 2);
        EXPECT_EQ(ScanValue(0x08), e.r08);
        EXPECT_EQ(ScanValue(0x09), e.r09);
        EXPECT_EQ(ScanValue16(0x20), e.line_period);
        EXPECT_EQ(ScanValue16(0x22), e.window_start);
        EXPECT_EQ(ScanValue16(0x24), e.window_end);
        EXPECT_EQ(ScanValue(0x26), e.r26);
        EXPECT_EQ(ScanValue(0x29), e.r29);
        for (uint8_t r = 0x3B; r <= 0x3D; ++r) EXPECT_EQ(ScanValue(r), e.gain) << int(r);
        EXPECT_EQ(ScanValue(0x4E), e.r4e);
        EXPECT_EQ(ScanValue(0x50), e.r50);
        EXPECT_EQ(ScanValue(0x57), e.r57);
        EXPECT_EQ(ScanValue16(0x46), e.step_period);
        EXPECT_EQ(ScanValue16(0x48), e.step_period);
        EXPECT_EQ(ScanValue16(0x52), e.phase);
        DataStatus st{};
        ASSERT_EQ(GetDataStatus(&st), 1);
        EXPECT_EQ(st.LineBytes, e.status_line_bytes);
        EXPECT_EQ(st.Lines, e.status_lines);
        EXPECT_EQ(st.TotalBytes, e.status_line_bytes * e.status_lines);
    }
}

// A section no process has powered the chip up on: the first SetScanParameter gives the scan
// state its power-up contents itself and keeps the flags it derived from the record (line art
// and its threshold, the vertical resampling of mode 5, the colour conversion of small gray and
// line art), so the plan comes out as on a powered-up section. The motor timing differs (no
// chip revision read yet) and is not compared.
TEST_F(ProgramScanTable, AFreshSectionKeepsTheFlagsOfTheRecord) {
    for (const char* name : {"LineArt300", "Gray150x150AsColour", "LineArt75x150AsColour",
                             "Mode5At300", "Colour600FullPage"}) {
        SCOPED_TRACE(name);
        const Case& c = *std::find_if(std::begin(kCases), std::end(kCases), [&](const Case& k) {
            return std::strcmp(k.name, name) == 0;
        });
        test::ResetDriverState();
        platform::UseVirtualClock(true);
        Process().control.ModelVariant = 1;
        ASSERT_TRUE(OpenScannerDevice(dev.Path().c_str()));
        ASSERT_TRUE(RegisterSetEntries().empty());
        ScanParameter p = Record(c.req);
        p.Threshold = 77;
        ASSERT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
        const ScanRequest& request = Shared().scan.setup.request;
        EXPECT_EQ(request.LineArt, c.req.mode == 0 ? 1 : 0);
        if (c.req.mode == 0) {
            EXPECT_EQ(request.ThresholdLevel, 77);
        }
        EXPECT_EQ(request.ResampleVertical, c.req.mode == 5 ? 1 : 0);
        const ScanPlan& plan = Shared().scan.setup.plan;
        const Expect& e = c.e;
        EXPECT_EQ(request.ColourConversion, e.colour_conversion);
        EXPECT_EQ(plan.ChipMode, e.chip_mode);
        EXPECT_EQ(plan.LineConversion, e.line_conversion);
        EXPECT_EQ(plan.ChipYResolution, e.chip_y);
        EXPECT_EQ(plan.ChipLineBytes, e.chip_line_bytes);
        EXPECT_EQ(plan.ChipTotalBytes, e.total);
        EXPECT_EQ(plan.PlanLineBytes, e.plan_line_bytes);
        EXPECT_EQ(plan.PlanLines, e.plan_lines);
        EXPECT_EQ(ScanValue(0x08), e.r08);
        EXPECT_EQ(ScanValue(0x09), e.r09);
        EXPECT_EQ(ScanValue16(0x22), e.window_start);
        EXPECT_EQ(ScanValue16(0x24), e.window_end);
        DataStatus st{};
        ASSERT_EQ(GetDataStatus(&st), 1);
        EXPECT_EQ(st.LineBytes, e.status_line_bytes);
        EXPECT_EQ(st.Lines, e.status_lines);
    }
}

// Registers every scan gets the same way, the line period in all three places, and the two
// registers that go to the chip at once.
TEST_F(ProgramScanTable, FixedRegistersAndChipWrites) {
    const uint8_t table_lights[12] = {0x03, 0xFF, 0x00, 0x01, 0x03, 0xFF,
                                      0x00, 0x01, 0x03, 0xFF, 0x00, 0x01};
    const uint8_t dark[4] = {0x3F, 0xFF, 0x00, 0x00};
    for (uint8_t mode : {4, 2}) {
        SCOPED_TRACE(int(mode));
        Shared().ScanOpenCount.store(0);
        Process().ScanOwner = false;
        dev.SetRegister(0x58, 0x41);
        dev.ClearMessages();
        ScanParameter p = Record({300, 300, 0, 0, 5104, 600, mode, uint8_t(mode == 4 ? 24 : 8)});
        ASSERT_EQ(SetScanParameter(&p), 1);
        for (int i = 0; i < 12; ++i) {
            uint8_t expected = mode == 4 || (i >= 4 && i < 8) ? table_lights[i] : dark[i % 4];
            EXPECT_EQ(ScanValue(uint8_t(0x2C + i)), expected) << i;
        }
        for (uint8_t r = 0x38; r <= 0x3A; ++r) EXPECT_EQ(ScanValue(r), 0);
        EXPECT_EQ(ScanValue(0x42), 0x20);
        EXPECT_EQ(ScanValue(0x4F), 1);
        EXPECT_EQ(ScanValue16(0x4A), 0);
        EXPECT_EQ(ScanValue16(0x1E), 75);
        RegisterSetEntry* lp = FindRegisterSetEntry(0x21);
        EXPECT_EQ(lp->calibration_value, 0xBA);  // 5306
        EXPECT_EQ(ShadowOf(0x20), 0x14);
        EXPECT_EQ(ShadowOf(0x21), 0xBA);
        EXPECT_EQ(ShadowOf(0x26), mode == 4 ? 0x15 : 0x14);
        EXPECT_EQ(ShadowOf(0x50), 0x3F);
        EXPECT_EQ(dev.WritesTo(0x58), (std::vector<uint8_t>{0x45}));
        EXPECT_EQ(dev.WritesTo(0x26), (std::vector<uint8_t>{uint8_t(mode == 4 ? 0x15 : 0x14)}));
        EXPECT_EQ(dev.WritesTo(0x0B), (std::vector<uint8_t>{0x15}));
        EXPECT_EQ(dev.WritesTo(0x70), (std::vector<uint8_t>{0x73}));
        EXPECT_TRUE(dev.WritesTo(0x07).empty());  // carriage at home: no move
        EXPECT_TRUE(dev.WritesTo(0x4E).empty());  // the bank waits for the scan start
        EXPECT_EQ(Shared().scan.setup.request.HostBlockSize, 0u);
    }
}

TEST_F(ProgramScanTable, VariantBGainsAndSensorStart) {
    Process().control.ModelVariant = 0;
    ResetScanState();
    ScanParameter p = Record({600, 600, 0, 0, 5104, 600, 4, 24});
    ASSERT_EQ(SetScanParameter(&p), 1);
    for (uint8_t r = 0x3B; r <= 0x3D; ++r) EXPECT_EQ(ScanValue(r), 0x34);
    EXPECT_EQ(dev.WritesTo(0x0B), (std::vector<uint8_t>{0x0A}));
    // Variant B's table gives c = 1: line clocks 3 x (5306 + 4) = 15930, step 1991 (from 1991.25).
    EXPECT_EQ(ScanValue16(0x46), 1991);
}

TEST_F(ProgramScanTable, ScanOriginOffsetMovesTheStart) {
    Shared().scan.control.ScanOriginOffset = 30;
    ScanParameter p = Record({600, 600, 0, 100, 5104, 600, 4, 24});
    ASSERT_EQ(SetScanParameter(&p), 1);
    EXPECT_EQ(Shared().scan.setup.plan.StartDistance, 248 + 200 + 30);
    EXPECT_EQ(Process().setup.NearTopStart, 1);  // 2 x 100 < 240
}

}  // namespace
}  // namespace kt
