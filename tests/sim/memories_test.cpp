// On-chip memories through the select, address and data-port registers.
#include <gtest/gtest.h>

#include "sim_host.h"

namespace {

using simtest::SimHost;

// Moves bytes in and out of the scanner's memories through data port 0x06 and compares them with
// the simulator's own view of each memory. Select has to come first: register 0x03 takes bank << 2
// | kind, 0x04 the upper six address bits plus 0x40 for reading, and 0x05 the low byte. Reading at
// 0x0123 thus writes 0x41 and 0x23. The port then advances by itself, so going back to the start,
// or turning from writing to reading, takes another Select.
void Select(SimHost& h, uint8_t select, uint16_t address, bool read) {
    h.WriteReg(0x03, select);
    h.WriteReg(0x04, static_cast<uint8_t>(((address >> 8) & 0x3F) | (read ? 0x40 : 0)));
    h.WriteReg(0x05, static_cast<uint8_t>(address));
}

// Adding i >> 8 keeps the pattern from repeating every 256 bytes: with seed 9, byte 0 is 9 and
// byte 256 is 10, so data landing a whole page off is noticed.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return p;
}

// One memory to exercise; size is in bytes, although kinds 0 and 1 are addressed in 16-bit words.
struct MemoryCase {
    const char* name;
    uint8_t bank;
    uint8_t kind;
    uint32_t size;
};

class Memory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(Memory, WholeMemoryRoundTripsAndLeavesTheOthersAlone) {
    SimHost h;
    const MemoryCase& c = GetParam();
    const uint8_t select = static_cast<uint8_t>((c.bank << 2) | c.kind);
    // The two fills are complements, so nearly every bit is stored once as 1 and once as 0.
    for (uint8_t fill : {0xAA, 0x55}) {
        std::vector<uint8_t> data(c.size, fill);
        data[0] ^= c.bank;  // make banks distinguishable
        Select(h, select, 0, false);
        h.Write(0x06, data);
        // Writing left the address at the end of the memory, so it is set to 0 again along with
        // the read flag.
        Select(h, select, 0, true);
        EXPECT_EQ(h.Read(0x06, c.size), data);
    }
    // Every other memory still holds zeros.
    for (int b = 0; b < 3; ++b)
        for (int k = 0; k < 3; ++k) {
            // Skips the memory just written; the other eight must be untouched, which catches a
            // select that reaches the wrong bank or kind.
            if (b == c.bank && k == c.kind) continue;
            auto m = h.scanner.Memory(b, k);
            EXPECT_EQ(std::count(m.begin(), m.end(), 0), static_cast<long>(m.size()))
                << "bank " << b << " kind " << k;
        }
}

INSTANTIATE_TEST_SUITE_P(
    All, Memory,
    ::testing::Values(MemoryCase{"gamma0", 0, 2, 4096}, MemoryCase{"gamma1", 1, 2, 4096},
                      MemoryCase{"gamma2", 2, 2, 4096}, MemoryCase{"dark0", 0, 0, 32768},
                      MemoryCase{"dark1", 1, 0, 32768}, MemoryCase{"dark2", 2, 0, 32768},
                      MemoryCase{"white0", 0, 1, 32768}, MemoryCase{"white1", 1, 1, 32768},
                      MemoryCase{"white2", 2, 1, 32768}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Memory, GammaTransferStartsAtTheGivenByteAddress) {
    SimHost h;
    std::vector<uint8_t> data = Pattern(16, 3);
    Select(h, 0x06, 0x0123, false);  // bank 1, gamma
    h.Write(0x06, data);
    auto bank = h.scanner.Memory(1, 2);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bank.begin() + 0x123));
    // The byte just below the start address must stay zero, which rules out a start that is one
    // too low.
    EXPECT_EQ(bank[0x122], 0);
    Select(h, 0x06, 0x0123, true);
    EXPECT_EQ(h.Read(0x06, 16), data);
}

TEST(Memory, PortAutoIncrementsAcrossPacketsAndTransfers) {
    SimHost h;
    std::vector<uint8_t> data = Pattern(4096, 9);
    Select(h, 0x02, 0, false);  // bank 0 gamma
    // Three separate block writes continue where the previous one ended.
    h.Write(0x06, std::vector<uint8_t>(data.begin(), data.begin() + 100));
    h.Write(0x06, std::vector<uint8_t>(data.begin() + 100, data.begin() + 4000));
    // The pieces are 100, 3900 and 96 bytes, filling the bank exactly; a port that restarted at
    // each transfer would overwrite the beginning.
    h.Write(0x06, std::vector<uint8_t>(data.begin() + 4000, data.end()));
    EXPECT_EQ(h.scanner.Memory(0, 2), data);
    Select(h, 0x02, 0, true);
    // Reading is split as well, 1000 + 3096 bytes with no Select between, so the read address must
    // carry over too.
    std::vector<uint8_t> back = h.Read(0x06, 1000);
    std::vector<uint8_t> rest = h.Read(0x06, 3096);
    back.insert(back.end(), rest.begin(), rest.end());
    EXPECT_EQ(back, data);
}

TEST(Memory, ChannelMemoryAddressCountsWords) {
    SimHost h;
    Select(h, 0x09, 0x0010, false);  // channel 2, kind 1, word 16
    h.Write(0x06, {0x12, 0x34});
    auto m = h.scanner.Memory(2, 1);
    // Word 16 begins at byte 2 * 16 = 32; a byte-counted address would have put the data at 16.
    EXPECT_EQ(m[32], 0x12);
    EXPECT_EQ(m[33], 0x34);
}

TEST(Memory, MissingMemoriesSwallowWritesAndReadZero) {
    SimHost h;
    Select(h, 0x0E, 0, false);  // bank 3 gamma: no such bank
    h.Write(0x06, std::vector<uint8_t>(64, 0x99));
    Select(h, 0x03, 0, false);  // kind 3: no such kind
    h.Write(0x06, std::vector<uint8_t>(64, 0x99));
    // Looks through all nine real memories for the written value, so a select that wrapped onto an
    // existing bank or kind would show.
    for (int b = 0; b < 3; ++b)
        for (int k = 0; k < 3; ++k) {
            auto m = h.scanner.Memory(b, k);
            EXPECT_EQ(std::count(m.begin(), m.end(), 0x99), 0);
        }
    Select(h, 0x0E, 0, true);
    EXPECT_EQ(h.Read(0x06, 4), (std::vector<uint8_t>(4, 0)));
}

}  // namespace
