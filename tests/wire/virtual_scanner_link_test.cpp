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

}  // namespace
}  // namespace kt
