#include "image_source_device.h"

#include "platform/clock.h"

namespace kt::test {
namespace {

constexpr uint64_t kRegisterCostUs = 20;  // modelled bus time of one register transaction

void Charge(uint64_t us) {
    if (platform::VirtualClockActive()) platform::VirtualCharge(us);
}

}  // namespace

ImageSourceDevice::ImageSourceDevice(uint32_t lineBytes)
    : line_bytes_(lineBytes),
      listener_(
          [this](const ktsim::HostMessage& m, std::vector<uint8_t>& r) { return Handle(m, r); }) {}

// Nothing may wait at the gate while the listener's thread is joined.
ImageSourceDevice::~ImageSourceDevice() { OpenDataAnswers(); }

void ImageSourceDevice::GateDataAnswers() {
    std::lock_guard<std::mutex> l(mutex_);
    gated_ = true;
}

bool ImageSourceDevice::LetOneDataAnswerThrough() {
    std::lock_guard<std::mutex> l(mutex_);
    if (!answer_waiting_ || let_through_ != 0) return false;
    ++let_through_;
    gate_.notify_all();
    return true;
}

bool ImageSourceDevice::DataAnswerWaiting() {
    std::lock_guard<std::mutex> l(mutex_);
    return answer_waiting_ && let_through_ == 0;
}

void ImageSourceDevice::OpenDataAnswers() {
    std::lock_guard<std::mutex> l(mutex_);
    gated_ = false;
    gate_.notify_all();
}

void ImageSourceDevice::SetFillLevels(std::vector<uint8_t> levels) {
    std::lock_guard<std::mutex> l(mutex_);
    levels_ = std::move(levels);
    level_index_ = 0;
}

void ImageSourceDevice::SetRegister(uint8_t reg, uint8_t value) {
    std::lock_guard<std::mutex> l(mutex_);
    registers_[reg] = value;
}

void ImageSourceDevice::FailDataReadAt(uint64_t n) {
    std::lock_guard<std::mutex> l(mutex_);
    fail_at_ = data_reads_ + n;
}

void ImageSourceDevice::SetDataAnswerCost(uint64_t us) {
    std::lock_guard<std::mutex> l(mutex_);
    answer_cost_us_ = us;
}

void ImageSourceDevice::PauseAtFillRead(uint64_t n, uint64_t us) {
    std::lock_guard<std::mutex> l(mutex_);
    pause_at_ = fill_reads_ + n;
    pause_us_ = us;
}

uint64_t ImageSourceDevice::BytesServed() {
    std::lock_guard<std::mutex> l(mutex_);
    return served_;
}

uint64_t ImageSourceDevice::DataReads() {
    std::lock_guard<std::mutex> l(mutex_);
    return data_reads_;
}

std::vector<std::pair<uint8_t, uint8_t>> ImageSourceDevice::Writes() {
    listener_.WaitIdle();
    std::lock_guard<std::mutex> l(mutex_);
    return writes_;
}

void ImageSourceDevice::ClearWrites() {
    listener_.WaitIdle();
    std::lock_guard<std::mutex> l(mutex_);
    writes_.clear();
}

ktsim::Reaction ImageSourceDevice::Handle(const ktsim::HostMessage& msg,
                                          std::vector<uint8_t>& reply) {
    if (!msg.valid) return ktsim::Reaction::Continue;
    std::unique_lock<std::mutex> l(mutex_);
    if (msg.command == ktsim::HostCommand::Write) {
        for (uint8_t b : msg.data) {
            registers_[msg.address] = b;
            writes_.emplace_back(msg.address, b);
        }
        l.unlock();
        Charge(kRegisterCostUs);
        return ktsim::Reaction::Continue;
    }
    if (msg.address == 0x00) {  // the data port
        if (gated_) {
            answer_waiting_ = true;
            gate_.wait(l, [this] { return !gated_ || let_through_ != 0; });
            if (let_through_ != 0) --let_through_;
            answer_waiting_ = false;
        }
        ++data_reads_;
        if (fail_at_ != 0 && data_reads_ == fail_at_) return ktsim::Reaction::Close;
        reply.resize(msg.count);
        for (uint16_t k = 0; k < msg.count; ++k, ++served_)
            reply[k] = ImageByte(static_cast<uint32_t>(served_ / line_bytes_),
                                 static_cast<uint32_t>(served_ % line_bytes_));
        uint64_t cost = answer_cost_us_;
        l.unlock();
        Charge(cost);
        return ktsim::Reaction::Continue;
    }
    reply.assign(msg.count, 0);
    uint8_t value = registers_[msg.address];
    if (msg.address == 0x01) {
        value = levels_.empty() ? 1 : levels_[level_index_++ % levels_.size()];
        // The host's stop is the host's to take: charged here, by the device's thread, it could
        // land while a host thread that already has this answer waits for its next one, and
        // that wait would see its deadline pass with a device that never got to answer.
        if (++fill_reads_ == pause_at_ && platform::VirtualClockActive())
            platform::VirtualStopHostAfterNextAnswer(pause_us_);
    }
    const uint8_t next_level = levels_.empty() ? 1 : levels_[level_index_ % levels_.size()];
    reply[0] = value;
    l.unlock();
    Charge(kRegisterCostUs);
    // Nothing buffered and nothing at the next read either: the answer cannot change before
    // the next device event. (When the cycle brings data at the next read, time must not jump
    // past the host's next look: the host would see the data then.)
    if (msg.address == 0x01 && value <= 1 && next_level <= 1 && platform::VirtualClockActive())
        platform::VirtualIdleUntil(UINT64_MAX);
    return ktsim::Reaction::Continue;
}

}  // namespace kt::test
