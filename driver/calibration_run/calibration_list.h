// The settings a full calibration measures, in this order; each is the key of one record of the
// calibration cache, and the cache counts as complete when it holds all of them.
#pragma once

#include <array>
#include <cstdint>

namespace kt {

struct CalibrationRow {
    uint16_t resolution;  // calibration resolution, dpi
    uint16_t mode;        // ChipMode: 2 single channel, 4 colour
    uint8_t clock;        // scan value of register 0x08
};

constexpr std::array<CalibrationRow, 6> CalibrationList{{
    {300, 2, 22},
    {300, 4, 10},
    {300, 2, 10},
    {300, 4, 6},
    {600, 2, 10},
    {600, 4, 10},
}};

}  // namespace kt
