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
#include <mutex>
#include <vector>

#include "calib/offset_calibration.h"
#include "control/power_up.h"
#include "device_listener.h"
#include "driver_env.h"
#include "link/registers.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "state/shared_state.h"

namespace kt {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPlaneBytes = 2554;  // 2552 samples and 2 extra bytes

class OffsetModelDevice {
  public:
    explicit OffsetModelDevice(std::array<int, 3> black)
        : black_(black), listener_([this](const ktsim::HostMessage& m, std::vector<uint8_t>& r) {
              return Handle(m, r);
          }) {}
    const std::string& Path() const { return listener_.Path(); }
    // Closes the connection at the n-th write to register 0x38 (1 = the first).
    void CloseAtWriteTo0x38(int n) { close_at_ = n; }
    // Every byte written to `address`, in order.
    Bytes WritesTo(uint8_t address) {
        listener_.WaitIdle();
        std::lock_guard<std::mutex> l(mutex_);
        Bytes out;
        for (auto [a, v] : writes_)
            if (a == address) out.push_back(v);
        return out;
    }

  private:
    // A plane's samples: the darkest one at the black level moved by the channel's offset,
    // the others brighter.
    uint8_t Sample(int channel, uint32_t i) const {
        const uint8_t o = registers_[0x38 + channel];
        const int signed_offset = (o & 0x20 ? -1 : 1) * (o & 0x1F);
        const int level = black_[channel] + signed_offset + (i == 1000 ? 0 : 3);
        return static_cast<uint8_t>(std::clamp(level, 0, 255));
    }
    ktsim::Reaction Handle(const ktsim::HostMessage& msg, std::vector<uint8_t>& reply) {
        if (!msg.valid) return ktsim::Reaction::Continue;
        std::lock_guard<std::mutex> l(mutex_);
        if (msg.command == ktsim::HostCommand::Write) {
            for (uint8_t b : msg.data) {
                if (msg.address == 0x38 && ++writes_to_38_ == close_at_)
                    return ktsim::Reaction::Close;
                registers_[msg.address] = b;
                writes_.emplace_back(msg.address, b);
            }
            return ktsim::Reaction::Continue;
        }
        reply.assign(msg.count, 0);
        const bool capturing = registers_[0x07] == 0x03;
        if (msg.address == 0x01) {
            reply[0] = capturing ? 8 : 1;  // 7 whole blocks of a line, or nothing
        } else if (msg.address == 0x00) {
            // A colour line has three planes; a single-channel line is channel 2's plane.
            const bool colour = msg.count == 3 * kPlaneBytes;
            for (uint32_t k = 0; k < msg.count; ++k) {
                const uint32_t i = k % kPlaneBytes;
                const int channel = colour ? int(k / kPlaneBytes) : 2;
                reply[k] = i < kPlaneBytes - 2 ? Sample(channel, i) : 0;
            }
        } else {
            reply[0] = registers_[msg.address];
        }
        return ktsim::Reaction::Continue;
    }

    std::array<int, 3> black_;
    std::mutex mutex_;
    uint8_t registers_[256] = {};
    std::vector<std::pair<uint8_t, uint8_t>> writes_;
    int writes_to_38_ = 0, close_at_ = 0;
    test::DeviceListener listener_;  // last: its thread uses the members above
};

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
    void Prepare(OffsetModelDevice& dev, uint8_t chip_mode) {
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
        OffsetModelDevice dev(c.black);
        Prepare(dev, c.chip_mode);
        ASSERT_EQ(CalibrateOffset(), Ok);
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
    OffsetModelDevice dev(c.black);
    dev.CloseAtWriteTo0x38(7);  // six search steps, then the result
    Prepare(dev, c.chip_mode);
    EXPECT_EQ(CalibrateOffset(), Ok);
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
