// The small operations every calibration capture is built from: pulling image bytes out of the
// chip's buffer as it fills, emptying the buffer before a capture, identity tone tables and the
// scan mode value. (The relative carriage move of a capture is MoveCarriage, carriage.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace kt {

// Image data: the longest wait for the next block (captures, the reader thread, ReadScan) and
// for the reader's end at StopScan.
constexpr uint32_t kImageDataWaitMs = 60000;
constexpr uint32_t kSmallImageBlock = 2048;
constexpr uint32_t kLargeImageBlock = 8192;

// Geometry of the 8-bit, 300-dpi calibration lines: one plane per channel of 2552 samples
// followed by 2 bytes that carry no sample.
constexpr uint32_t kCalibrationSamples = 2552;
constexpr uint32_t kCalibrationPlaneBytes = kCalibrationSamples + 2;
constexpr uint32_t kColourCalibrationLineBytes = 3 * kCalibrationPlaneBytes;  // 7662
constexpr uint32_t kSingleCalibrationLineBytes = kCalibrationPlaneBytes;      // 2554

// Bytes of one image block of the fill level register: large when bit 6 of the shadow of
// register 0x42 is set.
uint32_t ImageBlockBytes();

// Reads exactly `length` bytes of image data; ErrDataTimeout when no readable block arrived for
// more than 60 s since the start or the last block (the bytes read stay in the buffer).
Result ReadImageData(uint8_t* buffer, uint32_t length);
// Aborts the chip's capture, discards what it still buffers and reports the fill level left.
Result DrainImageData(uint8_t& fill);
// Waits until the fill level exceeds `fill` + 1.
Result WaitImageData(uint8_t fill);
// The identity ramp of a 12-bit-in, 8-bit-out tone table: byte i is i >> 4.
inline void FillIdentityGamma(std::span<uint8_t> table) {
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i >> 4);
}
// Writes the identity ramp into gamma banks 0, 1 and 2.
Result LoadIdentityGamma();
// Register 0x09 for a resolution and sample width (`bits` 16, anything else 8-bit).
uint8_t ScanModeValue(uint16_t resolution, uint8_t bits);

}  // namespace kt
