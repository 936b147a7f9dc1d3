#include "diag/level_limits.h"

#include <algorithm>

namespace kt {

SampleRange RedPlaneRange(const uint8_t* line) {
    SampleRange range{0xFFFF, 0};
    for (uint32_t i = 0; i < kLevelSamples; ++i) {
        const uint16_t v = static_cast<uint16_t>((line[2 * i] << 8) | line[2 * i + 1]);
        range.min = std::min(range.min, v);
        range.max = std::max(range.max, v);
    }
    return range;
}

Result DarkVerdict(bool reached_floor, uint16_t max) {
    // A sensor whose dark level stays below the floor through every offset step cannot be
    // trusted either: the test fails rather than judging a capture that never qualified.
    if (!reached_floor) return ErrLevelTest;
    return max > kDarkCeiling ? ErrLevelTest : Ok;
}

std::array<uint8_t, 3> WhiteMinimumAverages(const uint8_t* lines) {
    std::array<uint8_t, 3> averages{};
    for (uint32_t c = 0; c < 3; ++c) {
        uint32_t sum = 0;
        for (uint32_t l = 0; l < kWhiteLines; ++l) {
            const uint8_t* plane = lines + l * kWhiteLineBytes + c * kWhitePlaneBytes;
            sum += *std::min_element(plane, plane + kLevelSamples);
        }
        averages[c] = static_cast<uint8_t>(sum / kWhiteLines);
    }
    return averages;
}

Result WhiteVerdict(const std::array<uint8_t, 3>& averages) {
    for (uint8_t a : averages)
        if (a < kWhiteFloor) return ErrLevelTest;
    return Ok;
}

}  // namespace kt
