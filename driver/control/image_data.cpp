#include "control/capture.h"

#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"
#include "platform/memory.h"

namespace kt {
namespace {

// Between fill-level reads that found no data during a calibration capture. Its captures are
// short and the chip's buffer limit covers them, so a late look costs only this much time,
// and the host is spared the spinning.
constexpr uint32_t kCaptureDataPollMs = 2;

// Before a read the chip is given this long to fill further, so a capture takes a handful of
// large reads rather than many small ones.
constexpr uint32_t kFillFurtherMs = 10;

// Whether the wait before a read can gain anything: not when the readable bytes already cover
// the rest of the request, nor when the fill level has reached the buffer limit (the chip holds
// there until the host makes room, so the wait would only stall the capture).
bool FillFurtherHelps(uint8_t fill, uint32_t readable, uint32_t wanted) {
    if (readable >= wanted) return false;
    const uint8_t limit = ShadowOf(reg::BufferLimit);
    return limit == 0 || fill < limit;
}

}  // namespace

uint32_t ImageBlockBytes() {
    return (ShadowOf(reg::PixelProcessing) & bits::LargeImageBlock) ? kLargeImageBlock
                                                                    : kSmallImageBlock;
}

Result ReadImageData(uint8_t* buffer, uint32_t length) {
    uint32_t t0 = platform::TickCount();
    while (length != 0) {
        uint8_t v = 0;
        if (Result r = ReadReg(reg::FillLevel, v)) return r;
        if (v > 1) {
            // The chip's last block is still being filled: only v - 1 blocks are readable.
            uint32_t n = (v - 1u) * ImageBlockBytes();
            uint32_t chunk = n < length ? n : length;
            if (FillFurtherHelps(v, n, length)) platform::SleepMs(kFillFurtherMs);
            if (Result r = ReadRegBlock(reg::DataPort, buffer, chunk)) return r;
            buffer += chunk;
            length -= chunk;
            t0 = platform::TickCount();
        } else if (platform::TickCount() - t0 > kImageDataWaitMs) {
            return ErrDataTimeout;
        } else {
            platform::SleepMs(kCaptureDataPollMs);
        }
    }
    return Ok;
}

Result DrainImageData(uint8_t& fill) {
    static constexpr uint8_t kAbortAndStop[2] = {cmd::Abort, cmd::Stop};
    if (Result r = WriteRegBlock(reg::Command, kAbortAndStop, sizeof kAbortAndStop)) return r;
    uint8_t c = 0;
    if (Result r = ReadReg(reg::FillLevel, c)) return r;
    uint32_t size = c == 0 ? 0 : (c - 1u) * ImageBlockBytes();
    // Allocated even for 0 bytes, so an allocation failure shows the same on every path.
    platform::Buffer scratch = platform::AllocateArray<uint8_t>(size == 0 ? 1 : size);
    if (!scratch) return ErrNoMemory;
    if (Result r = ReadRegBlock(reg::DataPort, scratch.get(), size)) return r;
    return ReadReg(reg::FillLevel, fill);
}

Result WaitImageData(uint8_t fill) {
    uint32_t t0 = platform::TickCount();
    for (;;) {
        uint8_t v = 0;
        if (Result r = ReadReg(reg::FillLevel, v)) return r;
        if (int{v} > int{fill} + 1) return Ok;
        if (platform::TickCount() - t0 > kImageDataWaitMs) return ErrDataTimeout;
        platform::SleepMs(kCaptureDataPollMs);
    }
}

}  // namespace kt
