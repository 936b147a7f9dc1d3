/*
 * Passes bytes between threads through a queue under one mutex. A single condition variable serves
 * writers, readers and WaitDrained alike, which is why changes wake everyone. Write fills the
 * queue up to its capacity, and Take makes the room that lets it go on. Close leaves the remaining
 * bytes to the reader, while Break drops them; neither state is reset, so a pipe serves one run.
 */
#include "page_pipe.h"

#include <algorithm>

namespace ktscan_serve {

bool PagePipe::Write(const uint8_t* data, size_t size, std::chrono::milliseconds stall) {
    std::unique_lock<std::mutex> lock(mu_);
    while (size > 0) {
        // Each byte taken out restarts the wait: only a reader that takes nothing stalls.
        size_t seen = bytes_.size();
        auto deadline = std::chrono::steady_clock::now() + stall;
        while (!broken_ && bytes_.size() >= capacity_) {
            // The wait may time out just as bytes are taken, so the size has to confirm the stall.
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && bytes_.size() >= seen)
                return false;
            if (bytes_.size() < seen) {
                seen = bytes_.size();
                deadline = std::chrono::steady_clock::now() + stall;
            }
        }
        if (broken_ || closed_) return false;
        // Long data goes in by pieces: with capacity 100, 250 bytes start with 100 and go on as
        // room appears. A false result can therefore leave earlier pieces in the pipe.
        const size_t n = std::min(size, capacity_ - bytes_.size());
        bytes_.insert(bytes_.end(), data, data + n);
        data += n;
        size -= n;
        cv_.notify_all();
    }
    return true;
}

void PagePipe::Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

void PagePipe::Break() {
    std::lock_guard<std::mutex> lock(mu_);
    broken_ = true;
    bytes_.clear();
    cv_.notify_all();
}

PagePipe::Read PagePipe::Take(std::vector<uint8_t>* out, size_t max,
                              std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return broken_ || closed_ || !bytes_.empty(); }))
        return Read::Timeout;
    if (broken_) return Read::Broken;
    // Tested after the wait, so a closed pipe still hands out its remaining bytes before it
    // reports End.
    if (bytes_.empty()) return Read::End;
    const size_t n = std::min(max, bytes_.size());
    out->assign(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    cv_.notify_all();
    return Read::Data;
}

bool PagePipe::WaitDrained(std::chrono::milliseconds stall) {
    std::unique_lock<std::mutex> lock(mu_);
    size_t seen = bytes_.size();
    auto deadline = std::chrono::steady_clock::now() + stall;
    while (!broken_ && !bytes_.empty()) {
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && bytes_.size() >= seen)
            return false;
        // Progress restarts the time: going from 500 bytes to 300 gives the reader a full `stall`
        // again.
        if (bytes_.size() < seen) {
            seen = bytes_.size();
            deadline = std::chrono::steady_clock::now() + stall;
        }
    }
    // Break empties the queue too, so an empty queue alone does not prove that the bytes were
    // read.
    return !broken_;
}

size_t PagePipe::Buffered() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_.size();
}

}  // namespace ktscan_serve
