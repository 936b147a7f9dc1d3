// A small scripted device for wire tests: it records every message and answers read requests
// from a script (exact bytes, short or empty answers, no answer, a closed connection). With the
// script empty, a read of a register answers the last byte written to it (zero before).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "device_listener.h"

namespace kt::test {

class ScriptedDevice {
  public:
    struct Message {
        bool write;
        uint8_t address;
        uint16_t count;
        std::vector<uint8_t> raw;  // the whole message as received
    };

    ScriptedDevice();
    const std::string& Path() const { return listener_.Path(); }

    std::vector<Message> Messages();
    void ClearMessages();
    // Data bytes of every write to `address`, in order.
    std::vector<uint8_t> WritesTo(uint8_t address);
    // The whole sequence of raw messages, concatenated (for exact framing checks).
    std::vector<std::vector<uint8_t>> RawMessages();

    void ScriptRead(std::vector<uint8_t> answer);  // next read answers exactly these bytes
    void ScriptNoAnswer();                         // next read is never answered
    void ScriptClose();                            // next read closes the connection
    // The next read is answered by a daemon's refusal saying `why` (longer than any answer).
    void ScriptRefusal(std::string why);
    void StopReadingAfter(size_t messages);  // take n more messages, then stop reading
    void SetRegister(uint8_t address, uint8_t value);
    // Sends an answer nobody asked for (the late answer to a read that timed out).
    void SendLateAnswer(const std::vector<uint8_t>& bytes) { listener_.SendUnsolicited(bytes); }
    // Ends the connection now.
    void Drop() { listener_.DropConnection(); }

  private:
    enum class Kind { Bytes, NoAnswer, Close, Refusal };
    struct Answer {
        Kind kind;
        std::vector<uint8_t> bytes;
    };
    ktsim::Reaction Handle(const ktsim::HostMessage& msg, std::vector<uint8_t>& reply);

    std::mutex mutex_;
    std::vector<Message> messages_;
    std::deque<Answer> script_;
    uint8_t registers_[256] = {};
    size_t stop_after_ = SIZE_MAX;
    DeviceListener listener_;  // last: its thread uses the members above
};

}  // namespace kt::test
