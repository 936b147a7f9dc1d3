// Images the tools wrote, read back, and compared with the virtual scanner's ground truth as
// the command-line tests judge a scan. Portable (the Windows tests use it too).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ktsim {
struct Image;
}

namespace cli_test {

// An image read back from a file, 8-bit samples (1-bit images expanded to 0 / 255).
struct Picture {
    uint32_t width = 0, height = 0;
    int channels = 0;
    int bit_depth = 0;
    double x_dpi = 0, y_dpi = 0;
    std::vector<uint8_t> pixels;
    std::string error;
};

Picture ReadPnm(const std::string& path);

enum class Mode { Color, Gray, Lineart };

// An area in 1/600 inch.
struct Area {
    int left, top, width, height;
};

// The tone at which line art turns white: the driver's threshold table for the default level
// 128 switches at 141 on the 8-bit scale (level x 113 / 127 + 28).
constexpr int kLineartLevel = 141;

// Checks a picture against the ground truth of `area` of the test chart (or `given_truth`):
// registration (the best shift is within one pixel) and PSNR at least `min_psnr` away from the
// edges; line art agrees on 98 % of pixels (white at kLineartLevel and above). GoogleTest
// expectations.
// (truth_match.cpp; needs GoogleTest)
void ExpectMatchesTruth(const Picture& pic, Mode mode, Area area, int dpi, double min_psnr = 30.0,
                        const ktsim::Image* given_truth = nullptr);

}  // namespace cli_test
