#include "resample.h"

#include <algorithm>

namespace ktscan_cli {
namespace {

// A reduction's weights: output k of a group takes input j with weight kWeights[k][j]; every
// output's weights add up to the group's input count.
struct Reduction {
    ResampleAxis axis;
    uint8_t weights[2][3];
};
constexpr Reduction kReductions[] = {
    {{1, 1}, {{1, 0, 0}, {0, 0, 0}}},
    {{3, 1}, {{1, 1, 1}, {0, 0, 0}}},
    {{3, 2}, {{2, 1, 0}, {0, 1, 2}}},
};

const Reduction& ReductionOf(ResampleAxis axis) {
    for (const Reduction& r : kReductions)
        if (r.axis == axis) return r;
    return kReductions[0];
}

// The resolutions made from another: asked, scanned at, and how.
struct MadeResolution {
    uint16_t asked, scanned;
    ResampleAxis axis;
};
constexpr MadeResolution kMadeResolutions[] = {
    {50, 150, {3, 1}},
    {100, 300, {3, 1}},
    {200, 600, {3, 1}},
    {400, 600, {3, 2}},
};
constexpr uint16_t kScannerX[] = {75, 150, 300, 600};
constexpr uint16_t kScannerY[] = {75, 150, 300, 600, 1200};

}  // namespace

bool ScannedResolution(uint16_t asked, bool vertical, uint16_t* scanned, ResampleAxis* axis) {
    const std::span<const uint16_t> own =
        vertical ? std::span<const uint16_t>(kScannerY) : std::span<const uint16_t>(kScannerX);
    if (std::find(own.begin(), own.end(), asked) != own.end()) {
        *scanned = asked, *axis = {1, 1};
        return true;
    }
    for (const MadeResolution& m : kMadeResolutions)
        if (m.asked == asked) {
            *scanned = m.scanned, *axis = m.axis;
            return true;
        }
    return false;
}

LineResampler::LineResampler(uint32_t in_pixels, uint32_t out_pixels, int channels, ResampleAxis x,
                             ResampleAxis y)
    : in_pixels_(in_pixels), out_pixels_(out_pixels), channels_(channels), x_(x), y_(y) {
    const size_t samples = size_t{out_pixels} * static_cast<size_t>(channels);
    across_.assign(samples, 0);
    sums_[0].assign(samples, 0);
    sums_[1].assign(samples, 0);
    out_.assign(samples, 0);
}

std::span<const uint8_t> LineResampler::Push(std::span<const uint8_t> line) {
    const Reduction& rx = ReductionOf(x_);
    const Reduction& ry = ReductionOf(y_);
    const size_t c = static_cast<size_t>(channels_);
    // Across: output pixel i is output i % out of group i / out, whose inputs start at
    // (i / out) * in.
    for (uint32_t i = 0; i < out_pixels_; ++i) {
        const uint32_t group = i / x_.out, k = i % x_.out;
        const uint32_t first = group * x_.in;
        for (size_t ch = 0; ch < c; ++ch) {
            uint32_t sum = 0;
            for (uint32_t j = 0; j < x_.in; ++j)
                if (rx.weights[k][j] != 0 && first + j < in_pixels_)
                    sum += rx.weights[k][j] * uint32_t{line[(first + j) * c + ch]};
            across_[i * c + ch] = sum;
        }
    }
    // Down: this line is input j of its group; it adds to every output line that covers it and
    // completes the one whose last input it is.
    const uint32_t j = row_++ % y_.in;
    int done = -1;
    for (int k = 0; k < y_.out; ++k) {
        const uint32_t w = ry.weights[k][j];
        if (w == 0) continue;
        std::vector<uint32_t>& sums = sums_[k];
        for (size_t s = 0; s < sums.size(); ++s) sums[s] += w * across_[s];
        const bool last = j + 1 == y_.in || ry.weights[k][j + 1] == 0;
        if (last) done = k;
    }
    if (done < 0) return {};
    std::vector<uint32_t>& sums = sums_[done];
    const uint32_t divisor = uint32_t{x_.in} * y_.in;
    for (size_t s = 0; s < sums.size(); ++s) {
        out_[s] = static_cast<uint8_t>((sums[s] + divisor / 2) / divisor);
        sums[s] = 0;
    }
    return out_;
}

}  // namespace ktscan_cli
