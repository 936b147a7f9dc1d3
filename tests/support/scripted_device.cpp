/*
 * Plays the device's side of the wire protocol for tests. The listener hands each host message to
 * Handle, which logs it and, for a read, answers from a queue the test filled or, once that is
 * empty, from the register bank. The log, queue and registers are shared with the test's thread
 * under one mutex, so answers must be queued before the driver issues the reads meant to take
 * them.
 */
#include "scripted_device.h"

#include "platform/clock.h"

namespace kt::test {

ScriptedDevice::ScriptedDevice()
    : listener_(
          [this](const ktsim::HostMessage& m, std::vector<uint8_t>& r) { return Handle(m, r); }) {}

ktsim::Reaction ScriptedDevice::Handle(const ktsim::HostMessage& msg, std::vector<uint8_t>& reply) {
    std::lock_guard<std::mutex> l(mutex_);
    if (stop_after_ == 0) return ktsim::Reaction::StopReading;
    Message rec{msg.command == ktsim::HostCommand::Write, msg.address, msg.count, {}};
    if (msg.command == ktsim::HostCommand::Write) {
        // Rebuilt from the decoded fields, with the count's high byte first: 258 becomes 0x01,
        // 0x02.
        rec.raw = {0x00, msg.address, static_cast<uint8_t>(msg.count >> 8),
                   static_cast<uint8_t>(msg.count)};
        rec.raw.insert(rec.raw.end(), msg.data.begin(), msg.data.end());
    } else {
        rec.raw = {0x01, msg.address, static_cast<uint8_t>(msg.count >> 8),
                   static_cast<uint8_t>(msg.count)};
    }
    messages_.push_back(rec);
    // The message that brings the count to zero is logged but not acted on: after
    // StopReadingAfter(2), a write arriving second leaves its register unchanged. SIZE_MAX means
    // no limit and is not counted down.
    if (stop_after_ != SIZE_MAX && --stop_after_ == 0) {
        platform::VirtualDeviceSilent(true);
        return ktsim::Reaction::StopReading;
    }
    if (!msg.valid) return ktsim::Reaction::Continue;
    if (msg.command == ktsim::HostCommand::Write) {
        if (!msg.data.empty()) registers_[msg.address] = msg.data.back();
        return ktsim::Reaction::Continue;
    }
    if (script_.empty()) {
        reply.assign(msg.count, registers_[msg.address]);
        return ktsim::Reaction::Continue;
    }
    // Reads take entries in order whatever their address, so a stray register read uses up an
    // answer too.
    Answer a = std::move(script_.front());
    script_.pop_front();
    switch (a.kind) {
        case Kind::NoAnswer:
            platform::VirtualDeviceSilent(true);
            return ktsim::Reaction::NoAnswer;
        case Kind::Close:
            return ktsim::Reaction::Close;
        case Kind::Refusal:
            // The refusal goes out here rather than through `reply`, hence NoAnswer below.
            listener_.SendUnsolicited(a.bytes);
            return ktsim::Reaction::NoAnswer;
        case Kind::Bytes:
            reply = std::move(a.bytes);
            return ktsim::Reaction::Continue;
    }
    return ktsim::Reaction::Continue;
}

std::vector<ScriptedDevice::Message> ScriptedDevice::Messages() {
    // Wait before locking: Handle needs this mutex, so waiting with it held could block on a
    // message that can't be handled.
    listener_.WaitIdle();
    std::lock_guard<std::mutex> l(mutex_);
    return messages_;
}

void ScriptedDevice::ClearMessages() {
    listener_.WaitIdle();
    std::lock_guard<std::mutex> l(mutex_);
    messages_.clear();
}

std::vector<uint8_t> ScriptedDevice::WritesTo(uint8_t address) {
    std::vector<uint8_t> out;
    // Skips the four header bytes that Handle puts before the data.
    for (const Message& m : Messages())
        if (m.write && m.address == address) out.insert(out.end(), m.raw.begin() + 4, m.raw.end());
    return out;
}

std::vector<std::vector<uint8_t>> ScriptedDevice::RawMessages() {
    std::vector<std::vector<uint8_t>> out;
    for (const Message& m : Messages()) out.push_back(m.raw);
    return out;
}

void ScriptedDevice::ScriptRefusal(std::string why) {
    std::lock_guard<std::mutex> l(mutex_);
    script_.push_back({Kind::Refusal, ktsim::RefusalMessage(why)});
}

void ScriptedDevice::ScriptRead(std::vector<uint8_t> answer) {
    std::lock_guard<std::mutex> l(mutex_);
    script_.push_back({Kind::Bytes, std::move(answer)});
}

void ScriptedDevice::ScriptNoAnswer() {
    std::lock_guard<std::mutex> l(mutex_);
    script_.push_back({Kind::NoAnswer, {}});
}

void ScriptedDevice::ScriptClose() {
    std::lock_guard<std::mutex> l(mutex_);
    script_.push_back({Kind::Close, {}});
}

void ScriptedDevice::StopReadingAfter(size_t messages) {
    std::lock_guard<std::mutex> l(mutex_);
    // Counts messages handled from now on, not those already logged.
    stop_after_ = messages;
}

void ScriptedDevice::SetRegister(uint8_t address, uint8_t value) {
    std::lock_guard<std::mutex> l(mutex_);
    registers_[address] = value;
}

}  // namespace kt::test
