// Resolutions the scanner has no mode for, made from the next higher one as the lines stream:
// 200, 100 and 50 dpi are an exact 3:1 box (each pixel the mean of the 3 x 3 pixels it covers,
// what a scanner with that mode would see), 400 dpi a 3:2 area average (each pixel the mean of
// the 1.5 x 1.5 pixels it covers, weighted by how much of each it covers). The first output
// pixel starts where the first scanned pixel starts, so an area lands where it was asked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ktscan_cli {

// How one axis is reduced: `in` scanned pixels make `out` pixels (1:1, 3:1 or 3:2).
struct ResampleAxis {
    uint8_t in = 1, out = 1;
    bool operator==(const ResampleAxis&) const = default;
};

// The resolution a resolution is scanned at (itself for one of the scanner's own) and how it is
// reduced; false for a resolution that is neither the scanner's nor made from one.
bool ScannedResolution(uint16_t asked, bool vertical, uint16_t* scanned, ResampleAxis* axis);

// Reduces a stream of lines of `channels` 8-bit samples per pixel, one line at a time: it keeps
// the sums of the output line under way, never more than one.
class LineResampler {
  public:
    LineResampler(uint32_t in_pixels, uint32_t out_pixels, int channels, ResampleAxis x,
                  ResampleAxis y);
    // Takes the next scanned line (in_pixels * channels bytes); returns the output line it
    // completes (out_pixels * channels bytes, valid until the next call), or an empty span.
    std::span<const uint8_t> Push(std::span<const uint8_t> line);

  private:
    uint32_t in_pixels_, out_pixels_;
    int channels_;
    ResampleAxis x_, y_;
    uint32_t row_ = 0;               // scanned lines taken
    std::vector<uint32_t> across_;   // the current line reduced across, weighted
    std::vector<uint32_t> sums_[2];  // per output line of the group under way
    std::vector<uint8_t> out_;
};

}  // namespace ktscan_cli
