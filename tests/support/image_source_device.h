// A device that streams deterministic image data, for the scan engine's tests: chip line j of
// the stream holds ImageByte(j, i) at byte i, so a test computes what the host must receive
// without the driver. Register 0x01 answers a cycle of fill levels, every other register the
// last byte written to it (with overrides); every write is recorded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device_listener.h"

namespace kt::test {

// The pattern: spread over all byte values, different for every line and position.
inline uint8_t ImageByte(uint32_t line, uint32_t i) {
    uint32_t h = line * 2654435761u + i * 40503u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<uint8_t>(h);
}

class ImageSourceDevice {
  public:
    explicit ImageSourceDevice(uint32_t lineBytes);
    ~ImageSourceDevice();
    ImageSourceDevice(const ImageSourceDevice&) = delete;
    ImageSourceDevice& operator=(const ImageSourceDevice&) = delete;
    const std::string& Path() const { return listener_.Path(); }

    // Register 0x01 answers these values in turn (1 = no data). Default {5}.
    void SetFillLevels(std::vector<uint8_t> levels);
    void SetRegister(uint8_t reg, uint8_t value);
    // The n-th data port read from now (1 = the next) closes the connection.
    void FailDataReadAt(uint64_t n);
    // Virtual time each data port answer costs (default 20 us).
    void SetDataAnswerCost(uint64_t us);
    // The host process stops for `us` of virtual time (SIGSTOP, a suspended machine) right after
    // the answer to the n-th fill level read from now (1 = the next) reached it.
    void PauseAtFillRead(uint64_t n, uint64_t us);
    // From now on each data port answer waits, in real time, until the test lets it through:
    // virtual time then moves by one answer's cost at a time, when the test says.
    void GateDataAnswers();
    // When a data read waits at the gate and none has been let through yet: lets it through.
    bool LetOneDataAnswerThrough();
    bool DataAnswerWaiting();
    void OpenDataAnswers();  // every answer goes through again

    uint64_t BytesServed();
    uint64_t DataReads();
    std::vector<std::pair<uint8_t, uint8_t>> Writes();  // (register, value) in order
    void ClearWrites();
    void WaitIdle() { listener_.WaitIdle(); }

  private:
    ktsim::Reaction Handle(const ktsim::HostMessage& msg, std::vector<uint8_t>& reply);

    std::mutex mutex_;
    uint32_t line_bytes_;
    uint64_t served_ = 0;
    uint64_t data_reads_ = 0;
    uint64_t fail_at_ = 0;
    uint64_t answer_cost_us_ = 20;
    uint64_t fill_reads_ = 0;
    uint64_t pause_at_ = 0, pause_us_ = 0;
    bool gated_ = false;
    bool answer_waiting_ = false;
    uint64_t let_through_ = 0;  // answers let through and not yet taken
    std::condition_variable gate_;
    std::vector<uint8_t> levels_{5};
    size_t level_index_ = 0;
    uint8_t registers_[256] = {};
    std::vector<std::pair<uint8_t, uint8_t>> writes_;
    DeviceListener listener_;  // last: its thread uses the members above
};

}  // namespace kt::test
