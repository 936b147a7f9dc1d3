// The encoded bytes of one page on their way from the scanning thread to the connection that
// collects them: a bounded buffer, so a page is never held whole and a reader that does not
// keep up holds the scan back (the driver's own ring then pauses the chip).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace ktscan_serve {

class PagePipe {
  public:
    explicit PagePipe(size_t capacity) : capacity_(capacity) {}

    // Appends `size` bytes, waiting for room. False when the pipe was broken, or when nothing
    // was taken out for `stall` (nobody collects the page).
    bool Write(const uint8_t* data, size_t size, std::chrono::milliseconds stall);
    // No more bytes will come.
    void Close();
    // Ends both sides: writers and readers return false at once.
    void Break();

    enum class Read { Data, End, Broken, Timeout };
    // Moves up to `max` bytes into `out` (replacing its contents), waiting at most `wait`.
    Read Take(std::vector<uint8_t>* out, size_t max, std::chrono::milliseconds wait);
    // Waits until the last byte was taken (true) or `stall` passed with nothing taken.
    bool WaitDrained(std::chrono::milliseconds stall);
    size_t Buffered() const;

  private:
    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<uint8_t> bytes_;
    bool closed_ = false;
    bool broken_ = false;
};

}  // namespace ktscan_serve
