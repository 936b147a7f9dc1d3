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
            platform::SleepMs(10);  // lets the chip fill further before the read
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
