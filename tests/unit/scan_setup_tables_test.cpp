// Pure parts of the scanner control and scan setup: the motor timing model, move periods,
// motor level keys, tone curve expansion, the register tables and the scan state reset, and the
// validation of scan records. Expected values are worked out by hand.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "control/carriage.h"
#include "control/motor_level.h"
#include "control/power_up.h"
#include "control/register_table.h"
#include "driver_env.h"
#include "link/registers.h"
#include "setup/motor_timing.h"
#include "setup/scan_parameter.h"
#include "state/shared_state.h"

namespace kt {
namespace {

// The functions under test read and write process-wide state through Process(), Shared() and
// ShadowOf(), so the fixture puts that state back before each test. A test may then change the
// variant or the shadow registers without cleaning up after itself.
class SetupTables : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ResetDriverState();  // no device: the revision read fails and keeps the flag
        Process().control.ModelVariant = 1;
        // Must come after the variant is chosen: the reset fills the shadow registers from the
        // current variant's table, so under variant B register 0x21 would start at 0xB4 instead of
        // 0xAD.
        ResetScanState();
    }
};

// Shadow settings on top of variant A's table, then MotorTiming.
struct TimingCase {
    const char* name;
    // Register and value pairs, written over the power-up contents in the order given. A register
    // that a row does not name keeps variant A's value; 0x19, for one, stays 0.
    std::vector<std::pair<uint8_t, uint8_t>> shadow;
    uint32_t revision_flag;
    uint16_t y;
    // Expected results. A phase of 0xFFFF means that the row makes no claim about the phase, so
    // that number cannot serve as an expected phase itself.
    uint16_t line_clocks, step, phase;
};

// Registers 0x20 and 0x21 hold the high and low byte of Lp: 0x14BA is 5306 and 0x14DA is 5338. In
// the rows that leave 0x19 at 0, line clocks x y / 4800, rounded to the nearest, is the step: 5343
// x 600 / 4800 = 667.9, so 668. In the two divider rows the expected step is twice that quotient:
// 10624 x 300 / 4800 = 664, doubled to 1328.
TEST_F(SetupTables, MotorTimingModel) {
    const TimingCase cases[] = {
        // Colour, Lp 5306, 300 lpi: 3 x (5306 + 6) = 15936 clocks, 4780800 / 4800 = 996.
        {"WorkedExample",
         {{0x26, 0x15}, {0x20, 0x14}, {0x21, 0xBA}, {0x50, 0x3F}},
         1,
         300,
         15936,
         996,
         3984},
        // Revision flag 0: 0x51 = 0xFC gives p = q = 3 instead of 8; phase 15936 - 3984.
        {"OldRevisionPhase",
         {{0x26, 0x15}, {0x20, 0x14}, {0x21, 0xBA}, {0x50, 0x3F}},
         0,
         300,
         15936,
         996,
         11952},
        // Gray, Lp 5338: 5344 x 75 / 4800 = 83.5 exactly, which goes up to 84.
        {"HalfGoesUp",
         {{0x26, 0x14}, {0x20, 0x14}, {0x21, 0xDA}, {0x50, 0x3F}},
         1,
         75,
         5344,
         84,
         112},
        // m = 1 with three channels: h = 5311, z = 0 adds one clock.
        {"DividerColour",
         {{0x26, 0x15}, {0x20, 0x14}, {0x21, 0xBA}, {0x50, 0x3F}, {0x19, 0x01}},
         1,
         300,
         31875,
         3984,
         16104},
        // m = 1 with s = 0: h = 5311, z = 8.
        {"DividerNoChannels",
         {{0x26, 0x10}, {0x20, 0x14}, {0x21, 0xBA}, {0x50, 0x3F}, {0x19, 0x01}},
         1,
         300,
         10624,
         1328,
         5312},
        // c = 0, d = 1, el = 2, eh = 1: e = 10; a = 1, b = 1: f = 3; m = 0 adds k.
        {"PixelTermFromRegisters",
         {{0x26, 0x14},
          {0x20, 0x14},
          {0x21, 0xBA},
          {0x50, 0x3F},
          {0x0B, 0x00},
          {0x0D, 0x80},
          {0x0E, 0x12},
          {0x0A, 0x05}},
         0,
         600,
         5343,
         668,
         2631},
        // c = d = m = 0: the pixel term takes u = 0, so e = 1.
        {"UndefinedPixelTerm",
         {{0x26, 0x14}, {0x20, 0x14}, {0x21, 0xBA}, {0x0B, 0x00}, {0x0D, 0x00}, {0x0E, 0x00}},
         1,
         600,
         5311,
         664,
         0xFFFF},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous row's writes. Without it the 0x19 = 1 of the divider rows would
        // still stand in the pixel term rows, which rely on m = 0.
        ResetScanState();
        for (auto [r, v] : c.shadow) ShadowOf(r) = v;
        // The flag selects the phase: the first two rows share their registers and y, and expect
        // 3984 with flag 1 but 11952 with flag 0.
        Shared().scan.setup.ChipRevisionFlag = c.revision_flag;
        MotorTimingResult t = MotorTiming(c.y);
        EXPECT_EQ(t.lineClocks, c.line_clocks);
        EXPECT_EQ(t.stepPeriod, c.step);
        if (c.phase != 0xFFFF) {
            EXPECT_EQ(t.phase, c.phase);
        }
        // MotorTiming must leave the flag as it was when the revision cannot be read; a changed
        // flag would alter the phase that the next call computes.
        EXPECT_EQ(Shared().scan.setup.ChipRevisionFlag, c.revision_flag);  // failed read
    }
}

// The expected values fit 54720 (first argument 1) or 96000 (first argument 0) divided by 32 + 16
// x the second argument: 54720 / 192 = 285 and 96000 / 192 = 500. At 0 the divisor is still 32,
// which gives 1710 and 3000. The quotient is cut, not rounded: 142.5 becomes 142, whereas a step
// period of 83.5 goes up to 84.
TEST_F(SetupTables, MovePeriods) {
    EXPECT_EQ(MovePeriod(1, 10), 285);
    EXPECT_EQ(MovePeriod(0, 10), 500);
    EXPECT_EQ(MovePeriod(0, 0), 3000);
    EXPECT_EQ(MovePeriod(1, 0), 1710);
    EXPECT_EQ(MovePeriod(1, 22), 142);  // 54720 / 384
}

// A key carries the mode in its high digit (4 gives 2, 2 gives 1, 0 gives 0) and the resolution in
// its low digit, counting up from 75 = 0 through 150, 300, 600 and 1200 to 2400 = 5. So mode 4 at
// 600 is 0x23. Mode 7 at 100, where neither value is in those lists, falls back to 0x00.
TEST_F(SetupTables, MotorLevelKeysAndLevels) {
    struct Case {
        uint8_t mode;
        uint16_t y;
        uint8_t key, level;
    };
    const Case cases[] = {{4, 600, 0x23, 0x1F},  {0, 75, 0x00, 0x33},   {2, 150, 0x11, 0x2C},
                          {4, 150, 0x21, 0x1F},  {2, 300, 0x12, 0x2C},  {0, 300, 0x02, 0x2C},
                          {4, 1200, 0x24, 0x1F}, {2, 2400, 0x15, 0x1F}, {7, 100, 0x00, 0x33},
                          {4, 75, 0x20, 0x33}};
    for (const Case& c : cases) {
        EXPECT_EQ(MotorLevelKey(c.mode, c.y), c.key) << int(c.mode) << " " << c.y;
        // Looks up the expected key, not the computed one, so a wrong key does not also show up as
        // a wrong level.
        EXPECT_EQ(MotorLevel(c.key), c.level) << int(c.key);
    }
    EXPECT_EQ(MotorLevel(kLevelKeyFast), 0x3F);
    EXPECT_EQ(MotorLevel(kLevelKeyResting), 0x1F);
    EXPECT_EQ(MotorLevel(kLevelKeyHoming), 0x33);
    EXPECT_EQ(MotorLevel(0x16), 0x3F);
    EXPECT_EQ(MotorLevel(0x3F), 0x3F);  // outside the table: its last entry, not past it
}

// The 256 curve points become 4096 entries, 16 to a point: entry 16 x i + j is curve[i] plus j
// sixteenths of the way to curve[i + 1], in whole numbers. On the identity curve entry 15 is 0 +
// 15 / 16 = 0, and the next entry is point 1 itself.
TEST_F(SetupTables, ExpandCurve) {
    std::array<uint8_t, 256> curve;
    std::array<uint8_t, 4096> table;
    for (int i = 0; i < 256; ++i) curve[i] = static_cast<uint8_t>(i);
    ExpandCurve(curve, table);
    EXPECT_EQ(table[15], 0);
    EXPECT_EQ(table[16], 1);
    EXPECT_EQ(table[4079], 254);
    // The last point has no successor to interpolate towards, so all of its 16 entries repeat it.
    for (int k = 4080; k < 4096; ++k) EXPECT_EQ(table[k], 255) << k;
    // Falling segment: the signed difference truncates toward zero.
    curve.fill(0);
    curve[0] = 10;
    curve[255] = 7;
    ExpandCurve(curve, table);
    // Point 0 is 10 and point 1 is 0, so entry k is 10 + (-10 x k) / 16. At k = 1 the term -10 /
    // 16 becomes 0 and the entry stays 10; a division that rounds down would give 9. At k = 15 it
    // is -150 / 16 = -9, which leaves 1.
    const std::pair<int, int> falling[] = {{0, 10}, {1, 10}, {2, 9}, {8, 5}, {15, 1}, {16, 0}};
    for (auto [k, v] : falling) EXPECT_EQ(table[k], v) << k;
    // Rising into the last point: 0 -> 7 over entries 4064..4079.
    EXPECT_EQ(table[4064], 0);
    // Point 254 starts at entry 254 x 16 = 4064, so this is step 2 of the segment: 2 x 7 = 14
    // sixteenths, still below one.
    EXPECT_EQ(table[4066], 0);  // 14 / 16
    EXPECT_EQ(table[4067], 1);  // 21 / 16
    EXPECT_EQ(table[4079], 6);  // 105 / 16
    EXPECT_EQ(table[4080], 7);
}

// The scanner's documented power-up values of registers 0x00..0x5F (variant A), written out
// here from the documentation rather than taken from the driver's table, and the twelve
// registers in which variant B differs.
constexpr std::array<uint8_t, 96> kDocumentedTableA = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x1A, 0x00, 0x15, 0x4C, 0x2F, 0x00, 0x00,
    0x00, 0x04, 0x05, 0x06, 0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x4B,
    0x14, 0xAD, 0x00, 0x4B, 0x14, 0x3B, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xFF, 0x00, 0x01,
    0x03, 0xFF, 0x00, 0x01, 0x03, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,
    0x40, 0x00, 0x20, 0x00, 0x00, 0x13, 0x03, 0xE3, 0x01, 0xF2, 0x00, 0x00, 0x00, 0x00, 0x8C, 0x01,
    0x00, 0xFC, 0x35, 0x94, 0x00, 0x0F, 0x08, 0x1F, 0x04, 0x44, 0x94, 0x19, 0x01, 0x00, 0x00, 0x00,
};
constexpr std::pair<uint8_t, uint8_t> kDocumentedBOnly[] = {
    {0x0B, 0x0A}, {0x0C, 0x4F}, {0x17, 0x04}, {0x18, 0x07}, {0x21, 0xB4}, {0x3B, 0x34},
    {0x3C, 0x34}, {0x3D, 0x34}, {0x55, 0x17}, {0x58, 0x05}, {0x59, 0x26}, {0x5A, 0xB9}};

// Starts from A and overwrites the registers that differ, so a register absent from the list is
// expected to be the same in both variants.
std::array<uint8_t, 96> DocumentedTableB() {
    std::array<uint8_t, 96> b = kDocumentedTableA;
    for (auto [r, v] : kDocumentedBOnly) b[r] = v;
    return b;
}

TEST_F(SetupTables, RegisterTableVariants) {
    // Fatal on a mismatch, because the loop below uses the driver's table size to index the
    // documented arrays of 96 entries.
    ASSERT_EQ(kRegisterTableSize, kDocumentedTableA.size());
    const std::array<uint8_t, 96> documented_b = DocumentedTableB();
    for (size_t r = 0; r < kRegisterTableSize; ++r) {
        EXPECT_EQ(kRegisterTableA[r], kDocumentedTableA[r]) << "register " << r;
        EXPECT_EQ(kRegisterTableB[r], documented_b[r]) << "register " << r;
    }
    Process().control.ModelVariant = 0;
    // Compares addresses, not contents: the question is which table was chosen, and the loop above
    // has already checked what the tables hold.
    EXPECT_EQ(&CurrentRegisterTable(), &kRegisterTableB);
    Process().control.ModelVariant = 2;  // only 1 selects variant A
    EXPECT_EQ(&CurrentRegisterTable(), &kRegisterTableB);
    Process().control.ModelVariant = 1;
    EXPECT_EQ(&CurrentRegisterTable(), &kRegisterTableA);
}

TEST_F(SetupTables, ResetScanStateGivesPowerUpContents) {
    SharedState& s = Shared();
    // The fixture has already reset the state, so these fields are made non-zero first. Otherwise
    // the zeros expected below would not show that this reset writes them.
    s.scan.control.StripOffset = 9;
    s.scan.control.ScanOriginOffset = 9;
    s.scan.info.CapabilityCopyValid = 1;
    s.scan.setup.plan.ReportedLines = 5;
    ResetScanState();
    EXPECT_EQ(s.FeatureWord.load(), 0x7A412BF7u);
    EXPECT_EQ(s.scan.control.SensorStartPixel, 75);
    EXPECT_EQ(s.scan.control.StripOffset, 0);
    EXPECT_EQ(s.scan.control.ScanOriginOffset, 0);
    EXPECT_EQ(s.scan.info.CapabilityCopyValid, 0);
    EXPECT_EQ(s.scan.setup.plan.ReportedLines, 0u);
    EXPECT_EQ(ShadowOf(0x21), 0xAD);
    for (size_t r = 0; r < kDocumentedTableA.size(); ++r)
        EXPECT_EQ(ShadowOf(uint8_t(r)), kDocumentedTableA[r]) << "register " << r;
    // Each gamma table must hold the expanded identity curve, for which entry k is k / 16: 15
    // gives 0, 16 gives 1 and 4095 gives 255.
    for (const GammaTable& g : s.scan.control.GammaTables) {
        EXPECT_EQ(g[15], 0);
        EXPECT_EQ(g[16], 1);
        EXPECT_EQ(g[4095], 255);
    }
    // The order is part of the expectation, since the loop compares position by position. The
    // numbers stay below 96, so they can also index the documented table.
    const uint8_t order[43] = {0x08, 0x09, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26,
                               0x29, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35,
                               0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x42, 0x46, 0x47,
                               0x48, 0x49, 0x4A, 0x4B, 0x4E, 0x4F, 0x50, 0x52, 0x53, 0x57};
    auto set = RegisterSetEntries();
    // Fatal on a mismatch, so that the loop does not read past the end of order.
    ASSERT_EQ(set.size(), 43u);
    for (size_t i = 0; i < set.size(); ++i) {
        EXPECT_EQ(set[i].reg, order[i]);
        EXPECT_EQ(set[i].scan_value, kDocumentedTableA[order[i]]);
        // After a reset both values of an entry are equal; the scan and the calibration value can
        // differ only once something else has changed them.
        EXPECT_EQ(set[i].calibration_value, set[i].scan_value);
    }
    // The slot right behind the 43 entries holds 0xFF, which is not a register of the 96-entry
    // table and marks the end of the set.
    EXPECT_EQ(s.link.RegisterSet[43].reg, 0xFF);
    Process().control.ModelVariant = 0;
    // The variant is read at the time of the reset, so a second reset is needed to bring variant
    // B's values into the shadow and the register set.
    ResetScanState();
    const std::array<uint8_t, 96> documented_b = DocumentedTableB();
    for (size_t r = 0; r < documented_b.size(); ++r)
        EXPECT_EQ(ShadowOf(uint8_t(r)), documented_b[r]) << "register " << r;
    for (const RegisterSetEntry& e : RegisterSetEntries())
        EXPECT_EQ(e.scan_value, documented_b[e.reg]) << int(e.reg);
    EXPECT_EQ(s.scan.control.SensorStartPixel, 75);
}

// ---- record validation ----
using Mutation = std::function<void(ScanParameter&)>;
// One departure from the default record and the verdict it should get. A row with an empty change
// shows that the defaults pass, without which the rejections would prove little.
struct ValidationCase {
    const char* name;
    Mutation change;
    bool accepted;
};

TEST_F(SetupTables, ValidateScanParameterMatrix) {
    const ValidationCase cases[] = {
        {"Defaults", [](ScanParameter&) {}, true},
        {"X75", [](ScanParameter& p) { p.XResolution = 75; }, true},
        {"X150", [](ScanParameter& p) { p.XResolution = 150; }, true},
        {"X300", [](ScanParameter& p) { p.XResolution = 300; }, true},
        {"X1200", [](ScanParameter& p) { p.XResolution = 1200; }, false},
        {"X100", [](ScanParameter& p) { p.XResolution = 100; }, false},
        {"X0", [](ScanParameter& p) { p.XResolution = 0; }, false},
        {"Y1200", [](ScanParameter& p) { p.YResolution = 1200; }, true},
        {"Y75", [](ScanParameter& p) { p.YResolution = 75; }, true},
        {"Y2400", [](ScanParameter& p) { p.YResolution = 2400; }, false},
        {"Y200", [](ScanParameter& p) { p.YResolution = 200; }, false},
        {"Left5103Width1",
         [](ScanParameter& p) {
             // The right edge may reach 5104 but not pass it: 5103 + 1 = 5104 is accepted, 5103 +
             // 2 = 5105 is not.
             p.Left = 5103;
             p.Width = 1;
         },
         true},
        {"Left5103Width2",
         [](ScanParameter& p) {
             p.Left = 5103;
             p.Width = 2;
         },
         false},
        {"Left5104",
         [](ScanParameter& p) {
             p.Left = 5104;
             p.Width = 1;
         },
         false},
        {"Left5104Width0",
         [](ScanParameter& p) {
             // The sum is 5104 and within the limit, so a check of the sum alone would let this
             // empty area through.
             p.Left = 5104;
             p.Width = 0;
         },
         false},
        {"Top7015Height1",
         [](ScanParameter& p) {
             // The same rule vertically, with 7016 as the limit: 7015 + 1 just fits.
             p.Top = 7015;
             p.Height = 1;
         },
         true},
        {"Top7015Height2",
         [](ScanParameter& p) {
             p.Top = 7015;
             p.Height = 2;
         },
         false},
        {"Top7016",
         [](ScanParameter& p) {
             p.Top = 7016;
             p.Height = 1;
         },
         false},
        {"Width0", [](ScanParameter& p) { p.Width = 0; }, false},
        {"Width5105", [](ScanParameter& p) { p.Width = 5105; }, false},
        {"Height0", [](ScanParameter& p) { p.Height = 0; }, false},
        {"Height7017", [](ScanParameter& p) { p.Height = 7017; }, false},
        {"WrapAround",
         [](ScanParameter& p) {
             // The sum is 65600, which cut to 16 bits would be 64 and look like a small, valid
             // area.
             p.Left = 100;
             p.Width = 65500;
         },
         false},
        {"TopWrapAround",
         [](ScanParameter& p) {
             p.Top = 100;
             p.Height = 65500;
         },
         false},
        {"LineArtWidth63",
         [](ScanParameter& p) {
             // Width 63 fails here but passes in the gray row below, so the minimum of 64 belongs
             // to mode 0 and is not a general limit.
             p.Mode = 0;
             p.BitDepth = 1;
             p.Width = 63;
         },
         false},
        {"LineArtWidth64",
         [](ScanParameter& p) {
             p.Mode = 0;
             p.BitDepth = 1;
             p.Width = 64;
         },
         true},
        {"GrayWidth63",
         [](ScanParameter& p) {
             p.Mode = 2;
             p.BitDepth = 8;
             p.Width = 63;
         },
         true},
        {"Mode5", [](ScanParameter& p) { p.Mode = 5; }, true},
        {"Mode1",
         [](ScanParameter& p) {
             // Depth 1 is what mode 0 accepts, so the rejection points at the mode and not at an
             // odd depth. The Mode3 row does the same with the depth of gray.
             p.Mode = 1;
             p.BitDepth = 1;
         },
         false},
        {"Mode3",
         [](ScanParameter& p) {
             p.Mode = 3;
             p.BitDepth = 8;
         },
         false},
        {"Mode6", [](ScanParameter& p) { p.Mode = 6; }, false},
        {"LineArtDepth8",
         [](ScanParameter& p) {
             p.Mode = 0;
             p.BitDepth = 8;
         },
         false},
        {"GrayDepth24",
         [](ScanParameter& p) {
             p.Mode = 2;
             p.BitDepth = 24;
         },
         false},
        {"GrayDepth1",
         [](ScanParameter& p) {
             p.Mode = 2;
             p.BitDepth = 1;
         },
         false},
        {"Mode5Depth8",
         [](ScanParameter& p) {
             // Mode 5 passes with the default depth, as the Mode5 row shows; with the depth of
             // gray it does not. The mode and the depth are checked as a pair.
             p.Mode = 5;
             p.BitDepth = 8;
         },
         false},
        {"ColourDepth1", [](ScanParameter& p) { p.BitDepth = 1; }, false},
        {"Depth16", [](ScanParameter& p) { p.BitDepth = 16; }, false},
        {"Source1", [](ScanParameter& p) { p.Source = 1; }, false},
        {"Invert1", [](ScanParameter& p) { p.Invert = 1; }, true},
        {"Invert2", [](ScanParameter& p) { p.Invert = 2; }, false},
        {"Reserved23Zero", [](ScanParameter& p) { p.Reserved23 = 0; }, false},
        {"Reserved23One", [](ScanParameter& p) { p.Reserved23 = 1; }, true},
        {"Reserved24Max", [](ScanParameter& p) { p.Reserved24 = 255; }, false},
        {"Reserved24Below", [](ScanParameter& p) { p.Reserved24 = 254; }, true},
        {"Reserved25Four", [](ScanParameter& p) { p.Reserved25 = 4; }, true},
        {"Reserved25Five", [](ScanParameter& p) { p.Reserved25 = 5; }, false},
        {"FreeBytes",
         [](ScanParameter& p) {
             // Fields that validation ignores, filled with arbitrary values; a new check on one of
             // them would make this row fail.
             p.Reserved19 = p.Reserved20 = p.Reserved21 = p.Reserved22 = 0xAB;
             p.Reserved27 = p.Reserved31 = 0xCD;
             p.Flags = 0x3FFF;
             p.PixelsPerLine = p.LineCount = 0xFFFF;
             p.Threshold = 7;
         },
         true},
    };
    for (const ValidationCase& c : cases) {
        // A fresh default record for each row, so that changes do not add up and a verdict depends
        // on its own row alone.
        ScanParameter p = DefaultScanParameter();
        c.change(p);
        EXPECT_EQ(ValidateScanParameter(p), c.accepted) << c.name;
    }
}

}  // namespace
}  // namespace kt
