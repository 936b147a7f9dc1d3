/*
 * Plays the device side of a capture: the listener's thread passes each host message to Handle,
 * which stores and logs writes and answers reads from the register table. Image bytes are computed
 * at read time, so a register change in mid-capture affects the samples that follow. One mutex
 * covers this state, because the test thread reads and changes it while the listener is serving.
 */
#include "line_model_device.h"

namespace kt::test {

LineModelDevice::LineModelDevice(uint32_t line_bytes, int single_channel, Model model)
    : line_bytes_(line_bytes),
      single_channel_(single_channel),
      model_(std::move(model)),
      listener_(
          [this](const ktsim::HostMessage& m, std::vector<uint8_t>& r) { return Handle(m, r); }) {}

void LineModelDevice::SetRegister(uint8_t address, uint8_t value) {
    std::lock_guard<std::mutex> l(mutex_);
    registers_[address] = value;
}

// Counting starts afresh at this call, not at the device's creation; n = 0 turns the closing off.
void LineModelDevice::CloseAtWrite(uint8_t address, int n) {
    std::lock_guard<std::mutex> l(mutex_);
    close_address_ = address;
    close_at_ = n;
    writes_seen_ = 0;
}

std::vector<uint8_t> LineModelDevice::WritesTo(uint8_t address) {
    std::vector<uint8_t> out;
    for (auto [a, v] : Writes())
        if (a == address) out.push_back(v);
    return out;
}

std::vector<std::pair<uint8_t, uint8_t>> LineModelDevice::Writes() {
    // Wait before locking: Handle needs the same mutex to finish a pending message.
    listener_.WaitIdle();
    std::lock_guard<std::mutex> l(mutex_);
    return writes_;
}

ktsim::Reaction LineModelDevice::Handle(const ktsim::HostMessage& msg,
                                        std::vector<uint8_t>& reply) {
    if (!msg.valid) return ktsim::Reaction::Continue;
    std::lock_guard<std::mutex> l(mutex_);
    if (msg.command == ktsim::HostCommand::Write) {
        for (uint8_t b : msg.data) {
            // Counts data bytes, not messages. The byte that closes the connection is neither
            // stored nor logged, though earlier bytes of its message are.
            if (close_at_ != 0 && msg.address == close_address_ && ++writes_seen_ == close_at_)
                return ktsim::Reaction::Close;
            // Only a change to 3 starts a capture; writing 3 again while it runs keeps the stream
            // position.
            if (msg.address == 0x07 && b == 0x03 && registers_[0x07] != 0x03) {
                position_ = 0;
                ++captures_;
            }
            registers_[msg.address] = b;
            writes_.emplace_back(msg.address, b);
        }
        return ktsim::Reaction::Continue;
    }
    reply.assign(msg.count, 0);
    const bool capturing = registers_[0x07] == 0x03;
    if (msg.address == 0x01) {
        reply[0] = capturing ? 8 : 1;
    } else if (msg.address == 0x00) {
        const bool colour = line_bytes_ > kPlaneBytes;
        for (uint32_t k = 0; k < msg.count; ++k, ++position_) {
            const uint32_t line = static_cast<uint32_t>(position_ / line_bytes_);
            const uint32_t at = static_cast<uint32_t>(position_ % line_bytes_);
            const uint32_t sample = at % kPlaneBytes;
            const int channel = colour ? static_cast<int>(at / kPlaneBytes) : single_channel_;
            reply[k] = sample < kPlaneBytes - 2
                           ? model_(registers_, captures_ - 1, channel, line, sample)
                           : 0;
        }
    } else {
        reply[0] = registers_[msg.address];
    }
    return ktsim::Reaction::Continue;
}

}  // namespace kt::test
