#include "calib/offset_calibration.h"

#include <algorithm>
#include <array>

#include "control/capture.h"
#include "control/carriage.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/memory.h"
#include "setup/scan_plan.h"

namespace kt {
namespace {

constexpr uint8_t kAboveThreshold = 1;  // a channel is "above" when its darkest sample is > 1
constexpr int kSearchSteps = 6;

// One lamp-off line: drain what the chip still holds, capture, read exactly one line.
Result CaptureLine(uint8_t* buffer, uint32_t line_bytes) {
    uint8_t fill = 0;
    if (Result r = DrainImageData(fill)) return r;
    if (Result r = StopOperation()) return r;
    if (Result r = WriteReg(reg::Command, cmd::Capture)) return r;
    if (Result r = WaitImageData(fill)) return r;
    if (Result r = ReadImageData(buffer, line_bytes)) return r;
    return WriteReg(reg::Command, cmd::Stop);
}

}  // namespace

uint8_t LineMinimum(const uint8_t* samples, size_t count) {
    if (count == 0) return samples[0];
    return *std::min_element(samples, samples + count);
}

void OffsetAdd(uint8_t& offset, uint8_t n) {
    const unsigned m = offset & kOffsetMagnitude;
    if (!(offset & kOffsetLowering)) {
        offset = static_cast<uint8_t>(std::min(31u, m + n));
    } else if (m >= n) {
        const unsigned rest = m - n;
        offset = static_cast<uint8_t>(rest == 0 ? 0 : (kOffsetLowering | rest));
    } else {
        offset = static_cast<uint8_t>(n - m);  // crosses zero: now raising
    }
}

Result CalibrateOffset(const ScanPlan& plan) {
    const bool colour = plan.ChipMode == kChipColour;
    // A single-channel calibration searches one channel; an index outside 0..2 means channel 2,
    // the one every caller sets.
    const unsigned single = plan.SingleChannelIndex <= 2 ? plan.SingleChannelIndex : 2;
    const unsigned first = colour ? 0 : single;
    const unsigned last = colour ? 2 : single;

    if (Result r = WriteReg(reg::ScanMode, ScanModeValue(300, 8))) return r;
    const uint32_t line_bytes = colour ? kColourCalibrationLineBytes : kSingleCalibrationLineBytes;
    const uint32_t u = (line_bytes >> 10) + 1;
    const bool large = ShadowOf(reg::PixelProcessing) & bits::LargeImageBlock;
    if (Result r = WriteReg(reg::BufferLimit, static_cast<uint8_t>(large ? u / 8 : u / 2 + 1)))
        return r;
    platform::Buffer line = platform::AllocateArray<uint8_t>(line_bytes);
    if (!line) return ErrNoMemory;

    std::array<uint8_t, 3> offset{};
    std::array<bool, 3> lowering{};
    if (Result r = LoadIdentityGamma()) return r;

    for (int k = 0; k < kSearchSteps; ++k) {
        const uint8_t b = static_cast<uint8_t>(0x20 >> k);
        for (unsigned c = first; c <= last; ++c) {
            if (k > 0) offset[c] |= b;
            if (Result r = WriteReg(static_cast<uint8_t>(reg::FrontEndOffsetBase + c), offset[c]))
                return r;
        }
        if (Result r = CaptureLine(line.get(), line_bytes)) return r;
        for (unsigned c = first; c <= last; ++c) {
            const uint8_t* plane = line.get() + (colour ? c * kCalibrationPlaneBytes : 0);
            const bool above = LineMinimum(plane, kCalibrationSamples) > kAboveThreshold;
            if (k == 0) {
                // The first capture at offset 0 decides the direction of the whole search.
                if (above) {
                    offset[c] |= kOffsetLowering;
                    lowering[c] = true;
                }
            } else if (k < kSearchSteps - 1) {
                if (lowering[c] != above) offset[c] &= static_cast<uint8_t>(~b);
            } else if (!above) {
                if (lowering[c]) {
                    offset[c] &= static_cast<uint8_t>(~b);
                    if (offset[c] == kOffsetLowering) offset[c] = 0;
                } else {
                    OffsetAdd(offset[c], 1);
                }
            }
        }
    }

    // All three channels take one front-end offset: channel 2's in colour mode, the searched
    // channel's in single-channel mode.
    const uint8_t v = offset[colour ? 2 : single];
    for (unsigned c = 0; c < 3; ++c) {
        const uint8_t r = static_cast<uint8_t>(reg::FrontEndOffsetBase + c);
        (void)WriteReg(r, v);  // the search has its result; a failed write is not its failure
        SetBothValues(r, v);
    }
    return Ok;
}

}  // namespace kt
