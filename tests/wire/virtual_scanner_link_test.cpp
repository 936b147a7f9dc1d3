// The link against the virtual scanner: register round trips and the faults it injects reach
// the driver as the link's failures, on the virtual clock.
#include <gtest/gtest.h>

#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "link/chip_memory.h"
#include "link/registers.h"
#include "platform/clock.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

class LinkOnVirtualScanner : public test::VirtualScannerTest {};

TEST_F(LinkOnVirtualScanner, RegisterAndGammaRoundTrip) {
    ASSERT_EQ(WriteReg(0x2C, 0x5A), Ok);
    uint8_t v = 0;
    ASSERT_EQ(ReadReg(0x2C, v), Ok);
    EXPECT_EQ(v, 0x5A);
    std::vector<uint8_t> bank(kGammaBankSize);
    for (size_t i = 0; i < bank.size(); ++i) bank[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(WriteGammaMemory(1, bank.data(), kGammaBankSize, 0), Ok);
    EXPECT_EQ(VerifyGammaMemory(1, bank.data()), Ok);
    bank[4095] ^= 1;
    EXPECT_EQ(VerifyGammaMemory(1, bank.data()), ErrMemoryVerify);
    EXPECT_EQ(Trace().WritesTo(0x2C), (std::vector<uint8_t>{0x5A}));
}

TEST_F(LinkOnVirtualScanner, SilenceTimesOutAndDisconnectFailsAtOnce) {
    Sim().InjectFault(ktsim::Fault::Silence(Sim().TransactionCount() + 1));
    ASSERT_EQ(WriteReg(0x2C, 1), Ok);  // transaction n: still answered
    uint8_t v = 0;
    uint64_t t0 = platform::NowMicros();
    EXPECT_EQ(ReadReg(0x2C, v), ErrIo);
    EXPECT_GE(platform::NowMicros() - t0, 10'000'000u);
    Sim().ClearFaults();
    platform::VirtualDeviceSilent(false);
    Sim().InjectFault(ktsim::Fault::Disconnect());
    uint64_t t1 = platform::NowMicros();
    EXPECT_EQ(ReadRegister(0x2C, &v), 0);  // the link closes under the request
    EXPECT_LT(platform::NowMicros() - t1, 1'000'000u);
    EXPECT_EQ(WriteRegister(0x2C, 2), 0);  // and stays closed
    uint8_t status = 0;
    GetScannerStatus(&status);
    EXPECT_EQ(status, ErrIo);
}

TEST_F(LinkOnVirtualScanner, AWriteBeforeASleepReachesTheScannerBeforeTheSleep) {
    // Divider 10 (1 us ticks) and a move period of 500 ticks: one carriage step per 500 us.
    ASSERT_EQ(WriteReg(0x08, 10), Ok);
    ASSERT_EQ(WriteReg(0x48, 0x01), Ok);
    ASSERT_EQ(WriteReg(0x49, 0xF4), Ok);
    constexpr uint64_t kStepUs = 500, kSleepUs = 50'000;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const int64_t p0 = Sim().CarriagePosition();
        const uint64_t from = Sim().TransactionCount();
        ASSERT_EQ(WriteReg(0x07, 0x01), Ok);  // away from home
        platform::SleepMs(kSleepUs / 1000);
        ASSERT_EQ(WriteReg(0x07, 0x00), Ok);  // stop
        const auto t = Trace().Since(from);
        ASSERT_EQ(t.size(), 2u);
        const uint64_t gap = t[1].time_us - t[0].time_us;
        EXPECT_GE(gap, kSleepUs);
        EXPECT_LT(gap, kSleepUs + 1000);  // the sleep and one message's bus time
        EXPECT_EQ(Sim().CarriagePosition() - p0, static_cast<int64_t>(gap / kStepUs));
    }
}

}  // namespace
}  // namespace kt
