// The host's direct access to the chip's gamma memory and to the driver's two shading stores:
// writes stop at the end of a gamma bank and start nothing past it, reads of the gamma memory
// take at most 1024 bytes, a bank above 2 is bank 1, and a store copies the caller's buffer laid
// out like a bank (the same offset on both sides).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ktscan/ktscan.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

using Bytes = std::vector<uint8_t>;

class GammaShadingTableTest : public test::VirtualScannerTest {
  protected:
    // Bytes sent through the memory data port since `from`.
    size_t DataPortBytes(uint64_t from) {
        size_t n = 0;
        for (const ktsim::Transaction& t : Trace().Since(from).All())
            if (t.direction == ktsim::Direction::Write && t.address == 0x06) n += t.bytes.size();
        return n;
    }
};

TEST_F(GammaShadingTableTest, GammaMemoryWritesStopAtTheBanksEnd) {
    Bytes data(200);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x80 + i);
    const Bytes before = Sim().Memory(1, 2);
    uint64_t start = Sim().TransactionCount();
    ASSERT_EQ(WriteGammaShadingTable(0, 0, 1, data.data(), 200, 4000), 1)
        << Process().LastError.load();
    EXPECT_EQ(DataPortBytes(start), 96u);
    Bytes expected = before;
    std::copy(data.begin(), data.begin() + 96, expected.begin() + 4000);
    EXPECT_EQ(Sim().Memory(1, 2), expected);

    // An offset past the bank: nothing is sent, and the call succeeds. Bank 3 is bank 1.
    start = Sim().TransactionCount();
    EXPECT_EQ(WriteGammaShadingTable(0, 0, 1, data.data(), 200, 4097), 1);
    EXPECT_EQ(Trace().Since(start).size(), 0u);
    ASSERT_EQ(WriteGammaShadingTable(0, 0, 3, data.data(), 16, 0), 1);
    std::copy(data.begin(), data.begin() + 16, expected.begin());
    EXPECT_EQ(Sim().Memory(1, 2), expected);
}

TEST_F(GammaShadingTableTest, GammaMemoryReadsTakeAtMost1024Bytes) {
    Bytes pattern(4096);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + 3);
    ASSERT_EQ(WriteGammaShadingTable(0, 0, 2, pattern.data(), 4096, 0), 1);
    Bytes got(2000, 0xEE);
    ASSERT_EQ(ReadGammaShadingTable(0, 0, 2, got.data(), 2000, 0), 1) << Process().LastError.load();
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 1024, pattern.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 1024, got.end(), [](uint8_t b) { return b == 0xEE; }))
        << "more than 1024 bytes read";
}

TEST_F(GammaShadingTableTest, StoresCopyAtTheSameOffsetAndTakeBankThreeAsOne) {
    Bytes data(40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + 1);
    const uint64_t start = Sim().TransactionCount();
    ASSERT_EQ(WriteGammaShadingTable(4, 1, 3, data.data(), 20, 10), 1);
    EXPECT_EQ(Trace().Since(start).size(), 0u) << "a store is the driver's, not the chip's";
    const uint8_t* store4 = Shared().calibration_store.ShadingStore(0);
    const uint8_t* store8 = Shared().calibration_store.ShadingStore(1);
    Bytes expected(kShadingStoreBanks * kShadingTableBytes, 0);
    std::copy(data.begin() + 10, data.begin() + 30, expected.begin() + 10228);
    EXPECT_EQ(Bytes(store4, store4 + expected.size()), expected);
    EXPECT_EQ(Bytes(store8, store8 + expected.size()), Bytes(expected.size(), 0));

    Bytes back(40, 0xEE);
    ASSERT_EQ(ReadGammaShadingTable(4, 1, 1, back.data(), 20, 10), 1);
    Bytes want(40, 0xEE);
    std::copy(data.begin() + 10, data.begin() + 30, want.begin() + 10);
    EXPECT_EQ(back, want);
}

}  // namespace
}  // namespace kt
