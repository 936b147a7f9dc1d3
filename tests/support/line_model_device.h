// A device whose captured lines are computed from its registers, for tests of the calibration
// searches: every capture (register 0x07 at 3) streams lines of `line_bytes` bytes, planes of
// 2554 bytes (2552 samples and 2 extra bytes), each sample given by the test's model from the
// registers as the host last wrote them. Register 0x01 reports 7 whole blocks while a capture
// runs and none otherwise; every other register answers its last written value. Every write is
// recorded.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device_listener.h"

namespace kt::test {

class LineModelDevice {
  public:
    using Registers = std::array<uint8_t, 256>;
    // Sample `sample` (0..2551) of channel `channel` in line `line` of capture `capture` (0 =
    // the first since the device was made).
    using Model = std::function<uint8_t(const Registers&, uint32_t capture, int channel,
                                        uint32_t line, uint32_t sample)>;
    static constexpr uint32_t kPlaneBytes = 2554;

    // `single_channel`: the channel a one-plane line shows.
    LineModelDevice(uint32_t line_bytes, int single_channel, Model model);
    const std::string& Path() const { return listener_.Path(); }
    void SetRegister(uint8_t address, uint8_t value);
    // Closes the connection at the n-th write to `address` (1 = the first).
    void CloseAtWrite(uint8_t address, int n);
    // Every byte written to `address`, in order.
    std::vector<uint8_t> WritesTo(uint8_t address);
    // Every write, in order, as (register, value).
    std::vector<std::pair<uint8_t, uint8_t>> Writes();

  private:
    ktsim::Reaction Handle(const ktsim::HostMessage& msg, std::vector<uint8_t>& reply);

    const uint32_t line_bytes_;
    const int single_channel_;
    const Model model_;
    std::mutex mutex_;
    Registers registers_{};
    uint64_t position_ = 0;  // bytes of the current capture sent
    uint32_t captures_ = 0;  // captures started
    std::vector<std::pair<uint8_t, uint8_t>> writes_;
    uint8_t close_address_ = 0;
    int close_at_ = 0, writes_seen_ = 0;
    DeviceListener listener_;  // last: its thread uses the members above
};

}  // namespace kt::test
