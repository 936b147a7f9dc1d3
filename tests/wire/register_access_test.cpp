// Register access, the shadow, the idle bits and on-chip memory sequences on the wire.
#include <gtest/gtest.h>

#include "state/shared_state.h"
#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "link/chip_memory.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "link/usb_link.h"
#include "platform/memory.h"
#include "scripted_device.h"

namespace kt {
namespace {

using Bytes = std::vector<uint8_t>;
using Raw = std::vector<Bytes>;

// Wire form of a one-byte register write: a zero byte, the register, a 16-bit count with its high
// byte first, then the value. W(0x26, 0x15) is 00 26 00 01 15.
Bytes W(uint8_t addr, uint8_t v) { return {0x00, addr, 0x00, 0x01, v}; }
// A read request starts with 01 and ends at the count, with no data after it; R(0x06, 4096) is 01
// 06 10 00.
Bytes R(uint8_t addr, uint16_t n) {
    return {0x01, addr, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

class RegisterAccess : public ::testing::Test {
  protected:
    // The state is reset before the open, so shadow values left by an earlier test can't satisfy
    // the checks here.
    void SetUp() override {
        test::ResetDriverState();
        ASSERT_TRUE(OpenScannerDevice(dev.Path().c_str()));
    }
    test::ScriptedDevice dev;
};

TEST_F(RegisterAccess, ShadowKeepsRegistersUpTo0x60Only) {
    ASSERT_EQ(WriteReg(0x60, 0x11), Ok);
    ASSERT_EQ(WriteReg(0x61, 0x22), Ok);
    ASSERT_EQ(WriteReg(0x76, 0x33), Ok);
    EXPECT_EQ(dev.RawMessages(), (Raw{W(0x60, 0x11), W(0x61, 0x22), W(0x76, 0x33)}));
    EXPECT_EQ(ShadowOf(0x60), 0x11);
    // The writes to 0x61 and 0x76 went out on the wire, but must not land in a lower shadow entry
    // either.
    for (uint8_t r = 0; r <= 0x5F; ++r) EXPECT_EQ(ShadowOf(r), 0) << int(r);
}

TEST_F(RegisterAccess, FailedWriteLeavesTheShadow) {
    ASSERT_EQ(WriteReg(0x26, 0x15), Ok);
    // With the device closed the next write fails, and the shadow must still hold 0x15, the last
    // value that was sent.
    CloseScannerDevice();
    EXPECT_EQ(WriteReg(0x26, 0x14), ErrIo);
    EXPECT_EQ(ShadowOf(0x26), 0x15);
}

TEST_F(RegisterAccess, ReadReturnsTheChipValueAndLeavesTheShadow) {
    ASSERT_EQ(WriteReg(0x42, 0x20), Ok);
    // The scripted answer differs from the value just written, which shows that the read comes
    // from the chip and not from the shadow.
    dev.ScriptRead({0x60});
    uint8_t v = 0;
    ASSERT_EQ(ReadReg(0x42, v), Ok);
    EXPECT_EQ(v, 0x60);
    EXPECT_EQ(ShadowOf(0x42), 0x20);
}

TEST_F(RegisterAccess, SetIdleBitsRewritesRegister09) {
    struct Case {
        uint8_t chip, mode, written;
    };
    // Set turns on the top two bits (0x1A | 0xC0 = 0xDA) and clear turns them off (0xDA & 0x3F =
    // 0x1A). A mode that is neither still reads and writes the register, with the byte unchanged.
    const Case cases[] = {{0x1A, kIdleSet, 0xDA}, {0xDA, kIdleClear, 0x1A}, {0x55, 0x12, 0x55}};
    for (const Case& c : cases) {
        dev.ClearMessages();
        dev.ScriptRead({c.chip});
        ASSERT_EQ(SetIdleBits(c.mode), Ok);
        EXPECT_EQ(dev.RawMessages(), (Raw{R(0x09, 1), W(0x09, c.written)})) << int(c.mode);
    }
}

TEST_F(RegisterAccess, EmptyBlockWriteSendsNothing) {
    EXPECT_EQ(WriteRegBlock(0x06, nullptr, 0), Ok);
    EXPECT_TRUE(dev.Messages().empty());
}

TEST_F(RegisterAccess, RegisterSetIsEmptyUntilBuilt) {
    EXPECT_TRUE(RegisterSetEntries().empty());
    EXPECT_EQ(FindRegisterSetEntry(0x08), nullptr);
    auto& set = Shared().link.RegisterSet;
    for (size_t i = 0; i < kRegisterSetEntries; ++i)
        set[i] = {static_cast<uint8_t>(0x08 + i), 0, 0};
    EXPECT_TRUE(RegisterSetEntries().empty());  // still no end marker
    // The marker goes in the slot after the last entry and isn't counted in the size. Until it is
    // there, the filled entries are reported as an empty set.
    set[kRegisterSetEntries].reg = kRegisterSetEnd;
    EXPECT_EQ(RegisterSetEntries().size(), kRegisterSetEntries);
    EXPECT_EQ(FindRegisterSetEntry(0x09), &set[1]);
}

TEST_F(RegisterAccess, GammaMemorySequences) {
    Bytes data(3, 0x7E);
    // Register 0x03 gets the bank shifted left by two, plus 2, so banks 5 and 1 both give 0x06.
    // The address goes out high byte first: 0x0ABC as 0x0A, then 0xBC.
    ASSERT_EQ(WriteGammaMemory(5, data.data(), 3, 0x0ABC), Ok);  // bank 5 means bank 1
    EXPECT_EQ(dev.RawMessages(), (Raw{W(0x03, 0x06),
                                      W(0x04, 0x0A),
                                      W(0x05, 0xBC),
                                      {0x00, 0x06, 0x00, 0x03, 0x7E, 0x7E, 0x7E}}));
    dev.ClearMessages();
    Bytes answer(16, 0x42);
    dev.ScriptRead(answer);
    Bytes buf(16);
    // A read adds 0x40 to the high address byte, so 0x0123 is sent as 0x41, 0x23.
    ASSERT_EQ(ReadGammaMemory(1, buf.data(), 16, 0x0123), Ok);
    EXPECT_EQ(dev.RawMessages(), (Raw{W(0x03, 0x06), W(0x04, 0x41), W(0x05, 0x23), R(0x06, 16)}));
    EXPECT_EQ(buf, answer);
    dev.ClearMessages();
    ASSERT_EQ(WriteGammaMemory(0, nullptr, 0, 0), Ok);  // set-up only, no data
    EXPECT_EQ(dev.RawMessages(), (Raw{W(0x03, 0x02), W(0x04, 0x00), W(0x05, 0x00)}));
}

TEST_F(RegisterAccess, ChannelMemorySelectAndKind) {
    uint8_t kind = 1;
    uint8_t d = 9;
    // Register 0x03 combines the channel shifted left by two with the kind in the low bit: channel
    // 2, kind 1 gives 0x09.
    ASSERT_EQ(WriteChannelMemory(2, &d, 1, kind), Ok);
    EXPECT_EQ(dev.RawMessages(), (Raw{W(0x03, 0x09), W(0x04, 0x00), W(0x05, 0x00), W(0x06, 9)}));
    dev.ClearMessages();
    // Kind is passed by reference: a 2 is changed to 0 in the caller's variable, and the select
    // byte becomes 0x08.
    kind = 2;
    ASSERT_EQ(WriteChannelMemory(2, &d, 1, kind), Ok);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(dev.RawMessages().front(), W(0x03, 0x08));
    dev.ClearMessages();
    kind = 1;
    dev.ScriptRead({5, 6});
    Bytes buf(2);
    ASSERT_EQ(ReadChannelMemory(1, buf.data(), 2, kind), Ok);
    EXPECT_EQ(dev.RawMessages(), (Raw{W(0x03, 0x05), W(0x04, 0x40), W(0x05, 0x00), R(0x06, 2)}));
    EXPECT_EQ(buf, (Bytes{5, 6}));
}

TEST_F(RegisterAccess, GammaVerification) {
    Bytes bank(kGammaBankSize);
    // Each value repeats for 16 entries, so the 4096-byte bank rises from 0 to 255.
    for (size_t i = 0; i < bank.size(); ++i) bank[i] = static_cast<uint8_t>(i >> 4);
    dev.ScriptRead(bank);
    EXPECT_EQ(VerifyGammaMemory(2, bank.data()), Ok);
    EXPECT_EQ(dev.RawMessages(), (Raw{W(0x03, 0x0A), W(0x04, 0x40), W(0x05, 0x00), R(0x06, 4096)}));
    Bytes last_differs = bank;
    // Only the final byte differs, so a comparison that stops short of the bank's end would miss
    // it.
    last_differs.back() ^= 1;
    dev.ScriptRead(last_differs);
    EXPECT_EQ(VerifyGammaMemory(2, bank.data()), ErrMemoryVerify);
    dev.ClearMessages();
    // The allocation failure must be reported before any register is written, leaving the chip's
    // memory address untouched.
    platform::FailAllocationAfter(1);
    EXPECT_EQ(VerifyGammaMemory(2, bank.data()), ErrNoMemory);
    EXPECT_TRUE(dev.Messages().empty());
}

// Uses no fixture, so no device is open. The register exports return 0 on failure, while the
// status call delivers the error code through its pointer.
TEST(RegisterExports, FailWithIoErrorOnAnUnopenedDevice) {
    test::ResetDriverState();
    EXPECT_EQ(WriteRegister(0x26, 1), 0);
    uint8_t v = 0;
    EXPECT_EQ(ReadRegister(0x26, &v), 0);
    uint8_t status = 0;
    GetScannerStatus(&status);
    EXPECT_EQ(status, ErrIo);
    EXPECT_EQ(ShadowOf(0x26), 0);
}

TEST_F(RegisterAccess, ExportsPassThroughAndFollowTheShadow) {
    EXPECT_EQ(WriteRegister(0x2C, 0x03), 1);
    EXPECT_EQ(ShadowOf(0x2C), 0x03);
    dev.ScriptRead({0x77});
    uint8_t v = 0;
    EXPECT_EQ(ReadRegister(0x2C, &v), 1);
    EXPECT_EQ(v, 0x77);
    // Successful exports must leave the process's last error at zero.
    EXPECT_EQ(Process().LastError.load(), 0u);
}

}  // namespace
}  // namespace kt
