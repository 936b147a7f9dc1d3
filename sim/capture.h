// A capture (command 0x03): lines follow one another at the line time while the carriage, if
// its motor runs, advances one step per step period. The chip buffer takes whole lines; when
// it holds the buffer limit the chip holds the carriage and the capture until the host has
// read data, and resumes exactly where it stopped. At the far end of the bed it stops.
// Line content is made only when the host reads it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "optics.h"

namespace ktsim {

class Capture {
  public:
    // `line_us`: duration of one line; `dy`: steps per line; `start`: carriage position.
    Capture(std::unique_ptr<LineGenerator> gen, double line_us, double dy, int64_t start,
            uint64_t now);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Brings the capture to `now` under the buffer limit `limit_bytes`.
    void Advance(uint64_t now, uint64_t limit_bytes);
    // The buffer may have room again (data read, limit raised) at `now`.
    void Release(uint64_t now, uint64_t limit_bytes);
    // Ends line production (stop, abort, another command); the buffered data stays.
    void End();
    // The running capture stops producing lines (a fault) or goes on.
    void Freeze(bool frozen, uint64_t now);

    bool Running() const { return running_; }
    bool Held() const { return held_; }
    bool AtFarEnd() const { return far_end_; }
    // Times the buffer limit held the carriage, and how many bytes the capture had made when
    // it first did (UINT64_MAX: never held). A hold before the host's last line shows on paper.
    uint64_t Holds() const { return holds_; }
    uint64_t FirstHoldBytes() const { return first_hold_bytes_; }
    uint64_t Buffered() const { return lines_ * line_bytes_ - consumed_; }
    uint64_t LinesDone() const { return lines_; }
    uint32_t LineBytes() const { return line_bytes_; }
    // When the next line completes (UINT64_MAX when none will without the host's help).
    uint64_t NextLineUs() const;
    // Carriage position at `now` (while running; the chip parks the carriage at End).
    int64_t Position(uint64_t now) const;
    // Copies `n` buffered bytes (n <= Buffered()) into `out`.
    void Take(uint32_t n, uint8_t* out);
    const LineGenerator& Generator() const { return *gen_; }

  private:
    std::unique_ptr<LineGenerator> gen_;
    double line_us_;
    double dy_;
    int64_t start_;
    uint32_t line_bytes_;
    uint64_t max_lines_;
    bool running_ = true, held_ = false, far_end_ = false, frozen_ = false;
    uint64_t lines_ = 0;
    uint64_t holds_ = 0;
    uint64_t first_hold_bytes_ = UINT64_MAX;
    double line_start_us_;  // when the line in progress began
    uint64_t consumed_ = 0;
    // The line being read: made here into line_, or one made ahead (its slot is not reused
    // before the host asks for a later line).
    std::vector<uint8_t> line_;
    const uint8_t* line_data_ = nullptr;
    uint64_t line_index_ = UINT64_MAX;

    // Lines made ahead on threads of their own while the host reads, so that making lines
    // and serving the wire overlap. Slot i % kAhead holds line ahead_index_[slot] once ready.
    // A thread that finds the window full sleeps until there is room for a batch of lines, so
    // the reading side wakes it once a batch rather than once a line.
    static constexpr uint64_t kAhead = 16;
    static constexpr uint64_t kAheadBatch = 8;
    static constexpr int kAheadThreads = 2;  // making a line costs more than serving it
    void MakeAhead(LineGenerator& gen);
    const uint8_t* LineMadeAhead(uint64_t index);
    bool AheadMayGo() const;     // with ahead_mu_ held
    int ahead_sleepers_ = 0;     // threads waiting for room or for their slot
    bool reader_waits_ = false;  // the reading side waits for a line being made
    std::condition_variable made_cv_;
    std::unique_ptr<LineGenerator> ahead_gen_[kAheadThreads];
    std::vector<uint8_t> ahead_;
    uint64_t ahead_index_[kAhead];  // the line a slot holds, UINT64_MAX while none
    bool ahead_busy_[kAhead];       // a thread is making a line into the slot
    uint64_t ahead_wanted_ = 0;     // the worker makes lines below ahead_wanted_ + kAhead
    uint64_t ahead_next_ = 0;       // the next line the worker makes
    bool ahead_stop_ = false;
    std::mutex ahead_mu_;
    std::condition_variable ahead_cv_;
    std::thread ahead_thread_[kAheadThreads];  // last: started when everything above exists
};

}  // namespace ktsim
