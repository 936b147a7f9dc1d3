// Host gamma tables: conversion of the host's tables, threshold tables and inversion.
#include <gtest/gtest.h>

#include <vector>

#include "control/gamma_tables.h"
#include "driver_env.h"
#include "state/shared_state.h"

namespace kt {
namespace {

// Fills, converts and inverts the three 4096-entry gamma tables in the shared scan state and reads
// them back entry by entry. Host tables enter through SetGammaTable, which picks one table by
// channel, while the threshold and inversion functions work on the tables passed to them. Most
// tests first fill the tables with a marker value, so that an entry left alone can be told from
// one written. The fixture resets the shared state before each test.
class GammaTablesTest : public ::testing::Test {
  protected:
    void SetUp() override { test::ResetDriverState(); }
    std::array<GammaTable, 3>& Tables() { return Shared().scan.control.GammaTables; }
    void FillAll(uint8_t v) {
        for (auto& t : Tables()) t.fill(v);
    }
};

// A host table of n entries whose entry e has high byte (e * 7 + 3) & 0xFF and low byte 0x5A.
std::vector<uint8_t> HostTable(size_t entries) {
    // Two bytes per entry, low byte first. The constant low byte 0x5A would show up at once if the
    // conversion took the wrong half.
    std::vector<uint8_t> t(2 * entries);
    for (size_t e = 0; e < entries; ++e) {
        t[2 * e] = 0x5A;
        // The cast wraps at 256. As 7 is odd, the values repeat only after 256 entries, so reading
        // a neighbouring entry is noticed.
        t[2 * e + 1] = static_cast<uint8_t>(e * 7 + 3);
    }
    return t;
}

TEST_F(GammaTablesTest, HostTableEntriesAreTakenAtTheirStep) {
    struct Case {
        uint32_t length;
        size_t step;
    };
    for (Case c :
         {Case{8192, 1}, Case{16384, 2}, Case{131072, 16}, Case{8193, 1}, Case{24575, 2}}) {
        FillAll(0xEE);
        // One entry more than length / 2 keeps the buffer longer than the stated length when that
        // is odd, as with 8193.
        std::vector<uint8_t> host = HostTable(c.length / 2 + 1);
        ASSERT_EQ(SetGammaTable(host.data(), 2, c.length), 1) << c.length;
        // Entry i comes from host entry i * step, where step is the number of host entries divided
        // by 4096, rounded down: 24575 bytes hold 12287 whole entries, which gives 2.
        for (size_t i = 0; i < kGammaTableSize; ++i)
            ASSERT_EQ(Tables()[1][i], static_cast<uint8_t>(i * c.step * 7 + 3))
                << c.length << " " << i;
        EXPECT_EQ(Tables()[0][0], 0xEE);
        EXPECT_EQ(Tables()[2][4095], 0xEE);
    }
}

TEST_F(GammaTablesTest, ChannelSelectsTable) {
    struct Case {
        uint8_t channel;
        size_t table;
    };
    // Channels 1 to 3 select tables 0 to 2; the other values tried, 0, 7 and 255, all land in
    // table 1.
    for (Case c : {Case{1, 0}, Case{2, 1}, Case{3, 2}, Case{0, 1}, Case{7, 1}, Case{255, 1}}) {
        FillAll(0xEE);
        std::vector<uint8_t> host(8192, 0x11);
        ASSERT_EQ(SetGammaTable(host.data(), c.channel, 8192), 1);
        for (size_t t = 0; t < 3; ++t)
            EXPECT_EQ(Tables()[t][100], t == c.table ? 0x11 : 0xEE) << int(c.channel) << " " << t;
    }
}

TEST_F(GammaTablesTest, ShortOrMissingHostTableIsRefusedAndChangesNothing) {
    FillAll(0xEE);
    // One byte short of the 8192 that 4096 two-byte entries need.
    std::vector<uint8_t> host(8191, 0x11);
    EXPECT_EQ(SetGammaTable(host.data(), 1, 8191), 0);
    EXPECT_EQ(Process().LastError.load(), ErrBadParameter);
    EXPECT_EQ(SetGammaTable(host.data(), 1, 0), 0);
    EXPECT_EQ(SetGammaTable(nullptr, 1, 8192), 0);
    for (auto& t : Tables())
        for (uint8_t v : t) ASSERT_EQ(v, 0xEE);
    // Cleared so that the final check shows the successful call recording no error of its own.
    Process().LastError.store(0);
    std::vector<uint8_t> ok(8192, 0x22);
    EXPECT_EQ(_SetGammaTable(ok.data(), 3, 8192), 1);
    EXPECT_EQ(Tables()[2][4095], 0x22);
    EXPECT_EQ(Process().LastError.load(), 0u);
}

TEST_F(GammaTablesTest, ThresholdLevels) {
    struct Case {
        uint8_t level;
        uint8_t t;
    };
    // Level 0 gives the same threshold as level 128.
    for (Case c : {Case{0, 141}, Case{128, 141}, Case{1, 1}, Case{64, 71}, Case{127, 140},
                   Case{255, 254}, Case{200, 205}})
        EXPECT_EQ(ThresholdFor(c.level), c.t) << int(c.level);
}

TEST_F(GammaTablesTest, ThresholdTablesStepAtTheThreshold) {
    FillAll(0x77);
    BuildThresholdTables(Tables(), 0);  // t = 141: 141 * 16 = 2256
    for (auto& t : Tables()) {
        for (size_t i = 0; i < 2256; ++i) ASSERT_EQ(t[i], 0x00) << i;
        for (size_t i = 2256; i < 4096; ++i) ASSERT_EQ(t[i], 0xFF) << i;
    }
    BuildThresholdTables(Tables(), 1);  // t = 1
    // The step lies at entry 1 * 16, so 15 is the last dark entry and 16 the first bright one.
    EXPECT_EQ(Tables()[0][15], 0x00);
    EXPECT_EQ(Tables()[2][16], 0xFF);
}

TEST_F(GammaTablesTest, InversionTouchesTheTablesOfTheMode) {
    struct Case {
        uint16_t mode;
        bool changed[3];
    };
    for (Case c : {Case{kChipColour, {true, true, true}}, Case{kChipSingle, {false, true, false}},
                   Case{kChipLineArt, {false, true, false}}}) {
        // A ramp in which 16 neighbouring entries share a value, covering 0 to 255 over the 4096
        // entries.
        for (size_t t = 0; t < 3; ++t)
            for (size_t i = 0; i < kGammaTableSize; ++i)
                Tables()[t][i] = static_cast<uint8_t>(i / 16);
        InvertGammaTables(Tables(), c.mode == kChipColour);
        for (size_t t = 0; t < 3; ++t)
            for (size_t i = 0; i < kGammaTableSize; i += 15) {
                // A stride of 15 is shorter than the 16-entry steps of the ramp, so every value is
                // visited, and 273 * 15 = 4095 reaches the last entry.
                uint8_t ident = static_cast<uint8_t>(i / 16);
                ASSERT_EQ(Tables()[t][i], c.changed[t] ? 255 - ident : ident) << c.mode << t << i;
            }
        InvertGammaTables(Tables(),
                          c.mode == kChipColour);  // a second inversion restores the table
        // Table 1 is inverted in every mode listed, so its last entry has gone from 255 to 0 and
        // back.
        EXPECT_EQ(Tables()[1][4095], 255);
    }
}

}  // namespace
}  // namespace kt
