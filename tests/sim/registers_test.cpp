// The register file: storage round trips, the registers with a role of their own, multi-byte
// writes to one address, the chip marker and the power cycle.
#include <gtest/gtest.h>

#include "sim_host.h"

namespace {

using simtest::SimHost;

TEST(Registers, EveryStorageRegisterReadsBackWhatWasWritten) {
    SimHost h;
    // Every register the power-up verification writes and reads back, plus the echo register.
    std::vector<uint8_t> regs;
    for (int r = 0x08; r <= 0x5E; ++r)
        if (r != 0x28) regs.push_back(static_cast<uint8_t>(r));
    regs.push_back(0x73);
    // Each register gets the pattern XORed with its own address, so neighbours hold different
    // values: with 0x5A, register 0x08 holds 0x52 and 0x09 holds 0x53. The whole set is written
    // before any of it is read, which exposes a write that lands on another register.
    for (uint8_t pattern : {0x00, 0x5A, 0xA5, 0xFF}) {
        for (uint8_t r : regs) h.WriteReg(r, static_cast<uint8_t>(pattern ^ r));
        for (uint8_t r : regs)
            EXPECT_EQ(h.ReadReg(r), static_cast<uint8_t>(pattern ^ r)) << "register " << int(r);
    }
}

TEST(Registers, PowerUpTableVerifies) {
    SimHost h;
    h.LoadPowerUpTable();
    for (int r = 0x08; r <= 0x5E; ++r) {
        // LoadPowerUpTable leaves out the same four addresses, so there is no loaded value to
        // compare.
        if (r == 0x28 || (r >= 0x59 && r <= 0x5B)) continue;
        EXPECT_EQ(h.ReadReg(static_cast<uint8_t>(r)), simtest::kPowerUpTable[r]) << r;
    }
}

TEST(Registers, EchoRegisterFollowsACounter) {
    SimHost h;
    // 300 steps carry the byte past its wrap: i = 256 writes 0x00 again right after 0xFF.
    for (int i = 0; i < 300; ++i) {
        h.WriteReg(0x73, static_cast<uint8_t>(i));
        ASSERT_EQ(h.ReadReg(0x73), static_cast<uint8_t>(i));
    }
}

struct ReadOnlyCase {
    uint8_t address;
    uint8_t expected_after_write_ff;
};

class ReadOnlyRegisters : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyRegisters, IgnoreWrites) {
    SimHost h;
    // A register that stored the write would read back 0xFF, which none of the cases expects.
    h.WriteReg(GetParam().address, 0xFF);
    EXPECT_EQ(h.ReadReg(GetParam().address), GetParam().expected_after_write_ff);
}

INSTANTIATE_TEST_SUITE_P(Status, ReadOnlyRegisters,
                         ::testing::Values(ReadOnlyCase{0x01, 0x00},  // fill level: empty
                                           ReadOnlyCase{0x02, 0x00},  // parked: sensor off
                                           ReadOnlyCase{0x69, 0x03}   // revision
                                           ));

TEST(Registers, RevisionIsConfigurable) {
    ktsim::ScannerConfig c;
    c.revision = 0x04;
    SimHost h(c);
    h.WriteReg(0x69, 0x00);  // the high-register clearing writes it too
    // With the default configuration this register reads 0x03, so a 4 in the low three bits comes
    // from the config and not from the write of zero.
    EXPECT_EQ(h.ReadReg(0x69) & 7, 4);
}

TEST(Registers, ChipMarkerIsSetByWritesAndClearedOnlyByPowerCycle) {
    SimHost h;
    EXPECT_EQ(h.ReadReg(0x76) & 0x08, 0) << "a fresh chip has the marker clear";
    h.WriteReg(0x76, 0x08);
    EXPECT_EQ(h.ReadReg(0x76) & 0x08, 0x08);
    h.WriteReg(0x76, 0x00);
    EXPECT_EQ(h.ReadReg(0x76) & 0x08, 0x08) << "writes cannot clear the marker";
    h.scanner.PowerCycle();
    EXPECT_EQ(h.ReadReg(0x76) & 0x08, 0);
}

TEST(Registers, PowerCycleClearsRegistersAndMemoriesButKeepsTheCarriage) {
    SimHost h;
    h.LoadPowerUpTable();
    // The fill gives the power cycle something to clear: 0x04 and 0x05 are zeroed first, then
    // sixteen bytes of 0x77 go through 0x06.
    h.Write(0x03, {0x0A});
    h.WriteReg(0x04, 0);
    h.WriteReg(0x05, 0);
    h.Write(0x06, std::vector<uint8_t>(16, 0x77));
    // The position is compared with itself across the power cycle, so the test does not depend on
    // where the carriage starts.
    const int64_t pos = h.scanner.CarriagePosition();
    h.scanner.PowerCycle();
    // The table put 0xAD here, so a zero shows that the register was cleared.
    EXPECT_EQ(h.ReadReg(0x21), 0x00);
    EXPECT_EQ(h.scanner.Memory(2, 2)[0], 0x00);
    EXPECT_EQ(h.scanner.CarriagePosition(), pos);
}

TEST(Registers, MultiByteWriteToOneAddressWritesEachByteInTurn) {
    SimHost h;
    h.Write(0x73, {0x11, 0x22, 0x33});
    EXPECT_EQ(h.ReadReg(0x73), 0x33);
    EXPECT_EQ(h.ReadReg(0x74), 0x00) << "the next register is untouched";
    // The command register: abort then stop, in one packet.
    h.Write(0x07, {0x20, 0x00});
    EXPECT_EQ(h.ReadReg(0x07), 0x00);
    // The register alone ends at 0x00 just as after a lone stop; the trace shows that both bytes
    // arrived, and in which order.
    EXPECT_EQ(h.scanner.Trace().WritesTo(0x07), (std::vector<uint8_t>{0x20, 0x00}));
}

TEST(Registers, MultiByteReadOfARegisterRepeatsIt) {
    SimHost h;
    h.WriteReg(0x30, 0x42);
    EXPECT_EQ(h.ReadOnce(0x30, 3), (std::vector<uint8_t>{0x42, 0x42, 0x42}));
}

struct CommandCase {
    const char* name;
    uint8_t command;
    uint8_t reads_while_running;
};

class Commands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Commands, ReadNonZeroWhileRunningAndZeroAfterStop) {
    SimHost h;
    h.LoadPowerUpTable();
    // Both values replace the table's, high byte first: 500 puts 0x01 in 0x48 and 0xF4 in 0x49,
    // 1000 puts 0x03 in 0x4A and 0xE8 in 0x4B.
    h.Write16(0x48, 500);
    h.Write16(0x4A, 1000);
    h.WriteReg(0x07, GetParam().command);
    // Read without sleeping or fast-forwarding, so only the time charged for the messages has
    // passed since the start.
    EXPECT_EQ(h.ReadReg(0x07), GetParam().reads_while_running);
    h.WriteReg(0x07, 0x00);
    EXPECT_EQ(h.ReadReg(0x07), 0x00);
}

// The name of a case becomes the suffix of its test name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(All, Commands,
                         ::testing::Values(CommandCase{"away", 0x01, 0x01},
                                           CommandCase{"capture", 0x03, 0x03},
                                           CommandCase{"distance", 0x05, 0x05},
                                           CommandCase{"test", 0x10, 0x10},
                                           CommandCase{"abort", 0x20, 0x20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Registers, AbortEndsByItselfAndStopsACapture) {
    SimHost h;
    h.LoadPowerUpTable();
    h.WriteReg(0x07, 0x03);
    h.WriteReg(0x07, 0x20);
    EXPECT_EQ(h.ReadReg(0x07), 0x20);
    // No stop is written after the abort, so the command register has to return to zero without
    // one, within 10 ms of device time.
    EXPECT_TRUE(h.WaitIdle(10));
}

TEST(Registers, TowardsHomeFromTheHomeStopEndsAtOnce) {
    SimHost h;
    h.LoadPowerUpTable();
    ASSERT_TRUE(h.FindHome());
    // FindHome finishes with the home sensor clear, so this first move brings the carriage back;
    // only the second command starts from the stop.
    h.WriteReg(0x07, 0x02);
    ASSERT_TRUE(h.WaitIdle());
    h.WriteReg(0x07, 0x02);
    EXPECT_EQ(h.ReadReg(0x07), 0x00);
    EXPECT_EQ(h.ReadReg(0x02) & 1, 1);
}

}  // namespace
