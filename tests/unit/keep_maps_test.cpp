// Keep maps, ring sizing and allocation of the scan buffers.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "driver_env.h"
#include "engine/engine_state.h"
#include "engine/scan_engine.h"
#include "engine_scan.h"
#include "platform/memory.h"
#include "state/shared_state.h"

namespace kt {
namespace {

// Builds the maps that say which pixels and lines of a scan are kept, and allocates the ring that
// buffers the chip's lines, checking both against independent arithmetic. A test describes a scan
// with a PlanSpec, ApplyPlan puts it into the shared state, and BuildKeepMaps or AllocateRing then
// fills the process-wide engine state. Because those buffers outlive a single test, loops free
// them between cases and TearDown frees them again, which also covers a test that an ASSERT ended
// early.
class KeepMaps : public ::testing::Test {
  protected:
    void SetUp() override { test::ResetDriverState(); }
    void TearDown() override {
        FreeRing();
        FreeKeepMaps();
    }
};

// Any nonzero byte counts as kept, and only the first n entries are looked at, so spare bytes at
// the end of a map do not matter.
std::set<uint32_t> Kept(const std::vector<uint8_t>& map, uint32_t n) {
    std::set<uint32_t> s;
    for (uint32_t i = 0; i < n; ++i)
        if (map[i]) s.insert(i);
    return s;
}

// Independent model: the k-th kept entry is floor(k * n' / m), counted from 0 (from 1 and
// shifted past entry 0 when the extra pixel is at the left end).
std::set<uint32_t> SpreadModel(uint32_t n, uint32_t m, uint8_t adjust) {
    std::set<uint32_t> s;
    if (adjust == kWidthAdjustLeft) {
        // The product is formed before the division, so only the final quotient is rounded down.
        // For n = 9 and m = 8 this gives k * 8 / 8, entries 1 to 8, and entry 0 is dropped.
        for (uint32_t k = 1; k <= m; ++k) s.insert(k * (n - 1) / m);
    } else {
        // For n = 5 and m = 3 the kept entries are 0, 5 / 3 = 1 and 10 / 3 = 3.
        for (uint32_t k = 0; k < m; ++k) s.insert(k * n / m);
    }
    return s;
}

TEST_F(KeepMaps, SpreadKeepsExactlyMEvenlySpreadEntries) {
    struct Case {
        uint16_t n, m;
        uint8_t adjust;
    } cases[] = {
        {10, 10, 0}, {10, 5, 0},    {5, 3, 0},       {7, 2, 0}, {5104, 5103, 1}, {5104, 5103, 2},
        {9, 8, 2},   {640, 638, 0}, {5104, 2552, 0}, {1, 1, 0}, {3, 1, 0},
    };
    for (const Case& c : cases) {
        // The nonzero fill makes an entry that SpreadKeepMap fails to clear count as kept. The two
        // extra bytes match the spare entries of the real maps.
        std::vector<uint8_t> map(c.n + 2, 0xEE);
        SpreadKeepMap(map, c.n, c.m, c.adjust);
        EXPECT_EQ(Kept(map, c.n), SpreadModel(c.n, c.m, c.adjust))
            << c.n << " " << c.m << " " << int(c.adjust);
        // Kept accepts any nonzero value, so this separately requires each entry to be exactly 0
        // or 1.
        for (uint32_t i = 0; i < c.n; ++i) EXPECT_LE(map[i], 1) << i;
    }
}

TEST_F(KeepMaps, EvenKeepsTheLinesOfTheLowerResolution) {
    struct Case {
        uint16_t a, b;
        std::vector<uint32_t> first;  // the first kept lines, by hand
    } cases[] = {
        {600, 300, {1, 3, 5, 7}},
        {600, 150, {3, 7, 11, 15}},
        {600, 75, {7, 15, 23, 31}},
        {600, 600, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> map(40, 0);
        EvenKeepMap(map, c.a, c.b, 32);
        std::set<uint32_t> kept = Kept(map, 32);
        std::vector<uint32_t> got(kept.begin(), kept.end());
        // Cuts the list to the lines worked out by hand; the total is checked on its own below.
        got.resize(c.first.size());
        EXPECT_EQ(got, c.first) << c.b;
        // For 600 to 150 this is 32 * 150 / 600 = 8 lines, one in four.
        EXPECT_EQ(kept.size(), 32u * c.b / c.a) << c.b;
    }
}

TEST_F(KeepMaps, BuiltFromThePlan) {
    struct Case {
        const char* name;
        test::PlanSpec spec;
        std::set<uint32_t> xDropped;  // horizontal entries not kept
        uint32_t xEntries;
        std::vector<uint32_t> yKeptFirst;
        uint32_t yKept;
    };
    // The chip line of 5106 bytes gives 5104 map entries for 5103 output pixels, so exactly one
    // must go. With widthAdjust 1 it is the last entry, 5103, and with 2 it is entry 0.
    test::PlanSpec gray5103{.chipMode = 2,
                            .chipLineBytes = 5106,
                            .scanLines = 4,
                            .skipLines = 19,
                            .planLineBytes = 5103,
                            .planLines = 4,
                            .widthAdjust = 1};
    test::PlanSpec grayLeft = gray5103;
    grayLeft.widthAdjust = 2;
    // Three plan bytes belong to each pixel, so 7650 bytes need 2550 horizontal entries and none
    // is dropped. Halving the vertical resolution keeps 4 of the 8 lines.
    test::PlanSpec mode5{.chipMode = 4,
                         .chipLineBytes = 2552,
                         .scanLines = 8,
                         .skipLines = 96,
                         .planLineBytes = 3 * 2550,
                         .planLines = 4,
                         .resample = true,
                         .chipYResolution = 600,
                         .hostYResolution = 300};
    test::PlanSpec single{.chipMode = 2,
                          .chipLineBytes = 2402,
                          .scanLines = 1,
                          .skipLines = 16,
                          .planLineBytes = 2400,
                          .planLines = 1};
    // One-bit lines have one map entry per bit, not per byte: 79 * 8 = 632.
    test::PlanSpec bits{.chipMode = 0,
                        .chipLineBytes = 81,
                        .scanLines = 6,
                        .skipLines = 16,
                        .planLineBytes = 79,
                        .planLines = 6};
    Case cases[] = {
        {"gray 5103 right", gray5103, {5103}, 5104, {0, 1, 2, 3}, 4},
        {"gray 5103 left", grayLeft, {0}, 5104, {0, 1, 2, 3}, 4},
        {"mode 5 at 300", mode5, {}, 2550, {1, 3, 5, 7}, 4},
        {"single line", single, {}, 2400, {0}, 1},
        {"one-bit", bits, {}, 632, {0, 1, 2, 3, 4, 5}, 6},
    };
    for (const Case& c : cases) {
        // SetUp ran only once for the whole loop, so each case clears what the previous plan left
        // behind.
        test::ResetDriverState();
        test::ApplyPlan(c.spec);
        ASSERT_EQ(BuildKeepMaps(Engine(), Shared().scan.setup), Ok) << c.name;
        EngineProcess& e = Engine();
        // The stored size is two more than the number of usable entries, which is why the vertical
        // map below has 2 subtracted as well.
        ASSERT_EQ(e.XKeepMapSize, c.xEntries + 2) << c.name;
        std::vector<uint8_t> x(e.XKeepMap.get(), e.XKeepMap.get() + c.xEntries);
        std::set<uint32_t> dropped;
        for (uint32_t i = 0; i < c.xEntries; ++i)
            if (!x[i]) dropped.insert(i);
        EXPECT_EQ(dropped, c.xDropped) << c.name;
        uint32_t yN = e.YKeepMapSize - 2;
        std::vector<uint8_t> y(e.YKeepMap.get(), e.YKeepMap.get() + yN);
        std::set<uint32_t> ky = Kept(y, yN);
        // The whole set of kept lines is compared here, so each row must list all of them.
        EXPECT_EQ(std::vector<uint32_t>(ky.begin(), ky.end()), c.yKeptFirst) << c.name;
        EXPECT_EQ(ky.size(), c.yKept) << c.name;
        // Building the maps uses up the width adjustment and sets it to 0, also for the gray cases
        // that began with 1 or 2. Code that needs the value has to read it before the build.
        EXPECT_EQ(Shared().scan.setup.plan.WidthAdjust, 0) << c.name;
        FreeKeepMaps();
    }
}

TEST_F(KeepMaps, RingSizing) {
    struct Case {
        uint32_t budget, lineBytes, lines;
        uint32_t ringBytes;
    } cases[] = {
        {4194304, 5106, 10, 51060},       // the whole scan when it is smaller
        {1000000, 5106, 600, 995670},     // 195 lines of a host block size
        {4194304, 1000, 10000, 4194000},  // whole lines of the budget
    };
    for (const Case& c : cases) {
        test::ResetDriverState();
        test::ApplyPlan({.chipMode = 2,
                         .chipLineBytes = static_cast<uint16_t>(c.lineBytes),
                         .scanLines = c.lines,
                         .ringBudget = c.budget});
        ASSERT_EQ(AllocateRing(Engine(), Shared().scan.setup.plan), Ok);
        // The size is always a whole number of lines: 1000000 / 5106 rounds down to 195, and 195 *
        // 5106 = 995670.
        EXPECT_EQ(Engine().run->RingBytes, c.ringBytes);
        EXPECT_EQ(Engine().run->RingLines, c.ringBytes / c.lineBytes);
        FreeRing();
    }
}

TEST_F(KeepMaps, RingBudgetFromPhysicalMemory) {
    test::ApplyPlan({.chipMode = 2, .chipLineBytes = 100, .scanLines = 1});
    // Read from the running machine, so the expected budget depends on it. From 32 MiB of memory
    // upwards an eighth is at least 4194304, and the expected budget is 2097152.
    uint64_t eighth = platform::PhysicalMemoryBytes() / 8;
    Shared().scan.setup.plan.RingBudget = 4194304;
    SizeRingBudget(Shared().scan.setup.plan);
    uint32_t expected =
        eighth < 4194304 ? 4194304 : static_cast<uint32_t>(std::min<uint64_t>(eighth, 2097152));
    EXPECT_EQ(Shared().scan.setup.plan.RingBudget, expected);
}

TEST_F(KeepMaps, AllocationFailures) {
    // Taken before anything is allocated, so the comparison at the end shows a leak from any of
    // the failures provoked below.
    int64_t live = platform::LiveAllocations();
    // The first ring size fails: half of it is taken, in whole lines.
    test::ApplyPlan({.chipMode = 2, .chipLineBytes = 1000, .scanLines = 100});
    // Arms a failure of the next allocation only, so the second attempt with a smaller size can
    // succeed.
    platform::FailAllocationAfter(1);
    ASSERT_EQ(AllocateRing(Engine(), Shared().scan.setup.plan), Ok);
    // All 100 lines would take 100000 bytes; half of that is 50 whole lines.
    EXPECT_EQ(Engine().run->RingBytes, 50000u);
    FreeRing();
    // Colour: the colour line fails first, and nothing stays allocated.
    test::ApplyPlan({.chipMode = 4, .chipLineBytes = 1000, .scanLines = 100});
    platform::FailAllocationAfter(1);
    EXPECT_EQ(AllocateRing(Engine(), Shared().scan.setup.plan), ErrNoMemory);
    EXPECT_FALSE(Engine().run);
    // Keep maps: either map failing releases the other.
    for (uint64_t n : {1, 2}) {
        // With n = 2 the first allocation succeeds and the second fails, so a map that already
        // exists has to be released on the way out.
        platform::FailAllocationAfter(n);
        EXPECT_EQ(BuildKeepMaps(Engine(), Shared().scan.setup), ErrNoMemory);
        EXPECT_FALSE(Engine().XKeepMap);
    }
    // Disarms the forced failure, which is process-wide and would otherwise be able to hit a later
    // test.
    platform::FailAllocationAfter(0);
    FreeRing();
    FreeKeepMaps();
    EXPECT_EQ(platform::LiveAllocations(), live);
}

}  // namespace
}  // namespace kt
