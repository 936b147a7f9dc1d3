// The front-end offset search against a device whose lamp-off lines follow the offset
// registers: each channel's darkest sample is its own black level plus the signed offset of its
// register (one 8-bit step per offset step). Each channel is searched on its own plane and ends
// at its own value; the result every channel gets is channel 2's. The end points (always dark:
// 0x1F; always above: 0x3F; exactly 2 at offset 0 and never above once lowered: 0x20 becomes
// 0x00), the single-channel search writing only register 0x3A, and a failing final write that
// does not fail the search.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "calib/offset_calibration.h"
#include "control/power_up.h"
#include "driver_env.h"
#include "line_model_device.h"
#include "link/registers.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "state/shared_state.h"

namespace kt {
namespace {

using Bytes = std::vector<uint8_t>;

// The darkest sample of a channel's plane: its black level moved by the signed offset of its
// register (one 8-bit step per offset step); the other samples are 3 brighter.
test::LineModelDevice::Model OffsetModel(std::array<int, 3> black) {
    return [black](const test::LineModelDevice::Registers& regs, uint32_t, int channel, uint32_t,
                   uint32_t sample) {
        const uint8_t o = regs[0x38 + channel];
        const int signed_offset = (o & 0x20 ? -1 : 1) * (o & 0x1F);
        const int level = black[channel] + signed_offset + (sample == 1000 ? 0 : 3);
        return static_cast<uint8_t>(std::clamp(level, 0, 255));
    };
}

struct OffsetCase {
    const char* name;
    uint8_t chip_mode;
    std::array<int, 3> black;
    // Per channel: the offsets the search writes (six steps), then what all channels get.
    std::array<Bytes, 3> search;
    uint8_t result;
};

const OffsetCase kOffsetCases[] = {
    {"ColourEndPoints",
     4,
     {-100, 100, -10},
     {{{0x00, 0x10, 0x18, 0x1C, 0x1E, 0x1F},    // always dark: 0x1F
       {0x00, 0x30, 0x38, 0x3C, 0x3E, 0x3F},    // always above: 0x3F
       {0x00, 0x10, 0x08, 0x0C, 0x0A, 0x0B}}},  // 12 lifts the darkest sample to 2: 0x0C
     0x0C},
    {"ColourLoweredToZero",
     4,
     {5, -10, 2},
     {{{0x00, 0x30, 0x28, 0x24, 0x22, 0x23},    // -3 leaves 2: 0x23
       {0x00, 0x10, 0x08, 0x0C, 0x0A, 0x0B},    // 0x0C
       {0x00, 0x30, 0x28, 0x24, 0x22, 0x21}}},  // 2 at 0, never above once lowered: 0x00
     0x00},
    {"SingleChannel", 2, {0, 0, 5}, {{{}, {}, {0x00, 0x30, 0x28, 0x24, 0x22, 0x23}}}, 0x23},
};

class OffsetCalibrationTest : public ::testing::Test {
  protected:
    void Prepare(test::LineModelDevice& dev, uint8_t chip_mode) {
        test::ResetDriverState();
        platform::UseVirtualClock(true);
        ResetScanState();
        Shared().scan.setup.plan.ChipMode = chip_mode;
        Shared().scan.setup.plan.SingleChannelIndex = 2;
        ASSERT_TRUE(OpenScannerDevice(dev.Path().c_str()));
    }
    void TearDown() override { test::ResetDriverState(); }
};

TEST_F(OffsetCalibrationTest, EachChannelSearchesItsOwnPlaneAndAllGetChannelTwos) {
    for (const OffsetCase& c : kOffsetCases) {
        SCOPED_TRACE(c.name);
        test::LineModelDevice dev(c.chip_mode == 4 ? 3 * 2554 : 2554, 2, OffsetModel(c.black));
        Prepare(dev, c.chip_mode);
        ASSERT_EQ(CalibrateOffset(Shared().scan.setup.plan), Ok);
        for (uint8_t ch = 0; ch < 3; ++ch) {
            SCOPED_TRACE(int(ch));
            Bytes expected = c.search[ch];
            expected.push_back(c.result);
            EXPECT_EQ(dev.WritesTo(uint8_t(0x38 + ch)), expected);
            const RegisterSetEntry* e = FindRegisterSetEntry(uint8_t(0x38 + ch));
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->scan_value, c.result);
            EXPECT_EQ(e->calibration_value, c.result);
        }
    }
}

TEST_F(OffsetCalibrationTest, AFailingFinalWriteDoesNotFailTheSearch) {
    const OffsetCase& c = kOffsetCases[0];
    test::LineModelDevice dev(3 * 2554, 2, OffsetModel(c.black));
    dev.CloseAtWrite(0x38, 7);  // six search steps, then the result
    Prepare(dev, c.chip_mode);
    EXPECT_EQ(CalibrateOffset(Shared().scan.setup.plan), Ok);
    for (uint8_t ch = 0; ch < 3; ++ch) {
        const RegisterSetEntry* e = FindRegisterSetEntry(uint8_t(0x38 + ch));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->scan_value, c.result);
        EXPECT_EQ(e->calibration_value, c.result);
    }
    EXPECT_EQ(dev.WritesTo(0x39), c.search[1]) << "the later final writes fail as well";
}

}  // namespace
}  // namespace kt
