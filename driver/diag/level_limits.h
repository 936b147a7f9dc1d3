// The signal limits of the level test and the measurements they are checked against: the red
// plane of a 16-bit dark capture, and each channel's line minima of an 8-bit white capture.
#pragma once

#include <array>
#include <cstdint>

#include "base/result.h"
#include "setup/scan_plan.h"

namespace kt {

constexpr uint32_t kLevelSamples = kAreaWidth;  // samples of one 600-dpi channel line

// Dark capture: one 600-dpi colour line of 16-bit samples, three planes of 5104 samples (the
// buffer holds 5105 per plane).
constexpr uint32_t kDarkLineBytes = 3 * kLevelSamples * 2;          // 30624
constexpr uint32_t kDarkBufferBytes = 3 * (kLevelSamples + 1) * 2;  // 30630
constexpr uint32_t kDarkCaptures = 20;
constexpr uint16_t kDarkFloor = 16;       // the red minimum must reach this while the offset rises
constexpr uint16_t kDarkCeiling = 13824;  // 0x3600: largest red sample allowed

// White capture: 8 lines of three 8-bit planes of 5104 samples plus 2 bytes.
constexpr uint32_t kWhitePlaneBytes = kLevelSamples + 2;    // 5106
constexpr uint32_t kWhiteLineBytes = 3 * kWhitePlaneBytes;  // 15318
constexpr uint32_t kWhiteLines = 8;
constexpr uint8_t kWhiteFloor = 89;  // average line minimum per channel

struct SampleRange {
    uint16_t min;
    uint16_t max;
};
// The first 5104 samples of a dark line (the red plane), most significant byte first.
SampleRange RedPlaneRange(const uint8_t* line);
// Ok, or ErrLevelTest when the floor was never reached (the capture budget ran out) or the
// capture that reached it has a sample above the ceiling.
Result DarkVerdict(bool reached_floor, uint16_t max);

// Per channel: the smallest sample of each of the 8 lines, averaged (sum / 8, truncated).
std::array<uint8_t, 3> WhiteMinimumAverages(const uint8_t* lines);
// ErrLevelTest when any channel's average is below the floor.
Result WhiteVerdict(const std::array<uint8_t, 3>& averages);

}  // namespace kt
