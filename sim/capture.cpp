/*
 * Runs line production on device time and makes the pixel content apart from it. Advance only
 * counts finished lines and holds at the buffer limit, Release resumes after reading, and Take
 * turns the byte position into a line index and copies from that line. Worker threads fill a ring
 * of slots past the newest line asked for; when none has begun the wanted line, the reader makes
 * it itself. ahead_mu_ guards the ring's bookkeeping, while the line and byte counters are used
 * without a lock by the calling side.
 */
#include "capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "model_constants.h"

namespace ktsim {

// A line time of 0 or less becomes 1, because Position divides by it.
Capture::Capture(std::unique_ptr<LineGenerator> gen, double line_us, double dy, int64_t start,
                 uint64_t now)
    : gen_(std::move(gen)),
      line_us_(line_us > 0 ? line_us : 1),
      dy_(dy),
      start_(start),
      line_bytes_(gen_->LineBytes()),
      line_start_us_(static_cast<double>(now)) {
    // Only lines that fit whole before the far end count: 1002 steps of room at dy 4 give 250
    // lines. With dy 0 the carriage stands still and no line count ends the capture.
    max_lines_ = dy_ > 0 ? static_cast<uint64_t>(
                               std::max<double>(0, std::floor((model::kFarEnd - start_) / dy_)))
                         : UINT64_MAX;
    line_.resize(line_bytes_);
    if (max_lines_ == 0) far_end_ = true;
    // The workers write through raw pointers into this buffer, so it must have its final size
    // before they start.
    ahead_.resize(kAhead * line_bytes_);
    for (uint64_t& i : ahead_index_) i = UINT64_MAX;
    for (bool& b : ahead_busy_) b = false;
    for (int k = 0; k < kAheadThreads; ++k) {
        ahead_gen_[k] = gen_->Twin();
        ahead_thread_[k] = std::thread([this, g = ahead_gen_[k].get()] { MakeAhead(*g); });
    }
}

Capture::~Capture() {
    {
        // Setting the flag under the lock keeps a worker from missing it between its check and its
        // wait.
        std::lock_guard<std::mutex> lock(ahead_mu_);
        ahead_stop_ = true;
    }
    ahead_cv_.notify_all();
    for (std::thread& t : ahead_thread_) t.join();
}

bool Capture::AheadMayGo() const {
    return ahead_next_ < ahead_wanted_ + kAhead && ahead_next_ < max_lines_ &&
           !ahead_busy_[ahead_next_ % kAhead];
}

void Capture::MakeAhead(LineGenerator& gen) {
    std::unique_lock<std::mutex> lock(ahead_mu_);
    for (;;) {
        // The next line, once the host has moved past the one its slot holds and no other
        // thread is still making into that slot; after a full window, once a batch fits.
        if (!ahead_stop_ && !AheadMayGo()) {
            ++ahead_sleepers_;
            ahead_cv_.wait(lock, [this] {
                return ahead_stop_ ||
                       (AheadMayGo() && (ahead_next_ + kAheadBatch <= ahead_wanted_ + kAhead ||
                                         ahead_next_ + kAheadBatch >= max_lines_));
            });
            --ahead_sleepers_;
        }
        if (ahead_stop_) return;
        const uint64_t n = ahead_next_++;
        const uint64_t slot = n % kAhead;
        // Marked busy and empty before the lock goes, so that Generate can run unlocked with the
        // slot to itself.
        ahead_busy_[slot] = true;
        ahead_index_[slot] = UINT64_MAX;
        lock.unlock();
        gen.Generate(n, ahead_.data() + slot * line_bytes_);
        lock.lock();
        ahead_busy_[slot] = false;
        ahead_index_[slot] = n;
        if (reader_waits_) made_cv_.notify_one();
        // Another thread may wait for this very slot to be free.
        if (ahead_sleepers_ > 0 && ahead_next_ % kAhead == slot) ahead_cv_.notify_all();
    }
}

// Line `index` from the lines made ahead, waiting for it while it is being made; null when no
// thread has taken it on (then the caller makes it, and the threads go on after it).
const uint8_t* Capture::LineMadeAhead(uint64_t index) {
    std::unique_lock<std::mutex> lock(ahead_mu_);
    if (index > ahead_wanted_) ahead_wanted_ = index;
    const bool mine = index >= ahead_next_;
    // Claims the line so that no worker makes it as well.
    if (mine) ahead_next_ = index + 1;
    if (ahead_sleepers_ > 0 && AheadMayGo() &&
        (ahead_next_ + kAheadBatch <= ahead_wanted_ + kAhead ||
         ahead_next_ + kAheadBatch >= max_lines_))
        ahead_cv_.notify_all();
    if (mine) return nullptr;
    const uint64_t slot = index % kAhead;
    reader_waits_ = true;
    made_cv_.wait(lock, [&] { return !ahead_busy_[slot]; });
    reader_waits_ = false;
    return ahead_index_[slot] == index ? ahead_.data() + slot * line_bytes_ : nullptr;
}

uint64_t Capture::NextLineUs() const {
    if (!running_ || held_ || far_end_ || frozen_) return UINT64_MAX;
    // Rounded up just as in Advance, so that advancing to this time does complete the line.
    return static_cast<uint64_t>(std::ceil(line_start_us_ + line_us_));
}

void Capture::Advance(uint64_t now, uint64_t limit_bytes) {
    if (!running_ || frozen_) return;
    while (!held_ && !far_end_) {
        double end = line_start_us_ + line_us_;
        if (std::ceil(end) > static_cast<double>(now)) break;
        ++lines_;
        line_start_us_ = end;
        if (lines_ >= max_lines_) {
            far_end_ = true;
            break;
        }
        // The limit is tested after a whole line, so it can be overshot: 300-byte lines under a
        // limit of 1000 hold at 1200.
        if (Buffered() >= limit_bytes || Buffered() + line_bytes_ > model::kChipBufferBytes) {
            held_ = true;
            if (holds_++ == 0) first_hold_bytes_ = lines_ * line_bytes_;
        }
    }
}

void Capture::Release(uint64_t now, uint64_t limit_bytes) {
    if (!running_ || !held_) return;
    // The exact opposite of the hold condition in Advance; the two must change together.
    if (Buffered() < limit_bytes && Buffered() + line_bytes_ <= model::kChipBufferBytes) {
        held_ = false;
        line_start_us_ = static_cast<double>(now);
    }
}

void Capture::End() { running_ = false; }

void Capture::Freeze(bool frozen, uint64_t now) {
    if (frozen == frozen_ || !running_) return;
    if (!frozen) line_start_us_ = static_cast<double>(now);
    frozen_ = frozen;
}

int64_t Capture::Position(uint64_t now) const {
    double progress = static_cast<double>(lines_);
    if (running_ && !held_ && !far_end_ && !frozen_)
        progress += std::clamp((static_cast<double>(now) - line_start_us_) / line_us_, 0.0, 1.0);
    int64_t pos = start_ + static_cast<int64_t>(std::floor(progress * dy_));
    return std::min<int64_t>(pos, model::kFarEnd);
}

void Capture::Take(uint32_t n, uint8_t* out) {
    while (n > 0) {
        uint64_t index = consumed_ / line_bytes_;
        uint32_t within = static_cast<uint32_t>(consumed_ % line_bytes_);
        if (index != line_index_) {
            line_data_ = LineMadeAhead(index);
            if (!line_data_) {
                gen_->Generate(index, line_.data());
                line_data_ = line_.data();
            }
            line_index_ = index;
        }
        uint32_t k = std::min(n, line_bytes_ - within);
        memcpy(out, line_data_ + within, k);
        out += k;
        n -= k;
        consumed_ += k;
    }
}

}  // namespace ktsim
