// The comparison with the ground truth (GoogleTest expectations).
#include "picture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "sim/document.h"

namespace cli_test {
namespace {

double Mse(const Picture& got, const ktsim::Image& truth, int dx, int dy, int margin) {
    double sum = 0;
    size_t n = 0;
    for (int y = margin; y < truth.height - margin; ++y)
        for (int x = margin; x < truth.width - margin; ++x)
            for (int c = 0; c < truth.channels; ++c) {
                double d =
                    double(got.pixels[(size_t(y + dy) * got.width + x + dx) * got.channels + c]) -
                    truth.At(x, y, c);
                sum += d * d;
                ++n;
            }
    return n ? sum / double(n) : 1e9;
}

}  // namespace

void ExpectMatchesTruth(const Picture& pic, Mode mode, Area area, int dpi, double min_psnr,
                        const ktsim::Image* given_truth) {
    const ktsim::Image truth =
        given_truth
            ? *given_truth
            : ktsim::GroundTruth(
                  ktsim::TestChart().get(), {area.left, area.top, area.width, area.height},
                  mode == Mode::Color ? ktsim::ScanMode::Color : ktsim::ScanMode::Gray, dpi, dpi);
    ASSERT_EQ(pic.width, uint32_t(truth.width));
    ASSERT_EQ(pic.height, uint32_t(truth.height));
    if (mode == Mode::Lineart) {
        size_t agree = 0;
        for (int y = 0; y < truth.height; ++y)
            for (int x = 0; x < truth.width; ++x)
                agree += (pic.pixels[size_t(y) * pic.width + x] != 0) ==
                         (truth.At(x, y) >= kLineartLevel);
        EXPECT_GE(double(agree) / (double(truth.width) * truth.height), 0.98);
        return;
    }
    const int margin = 4;
    double best = 1e18;
    int best_dx = 9, best_dy = 9;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            double m = Mse(pic, truth, dx, dy, margin);
            if (m < best) best = m, best_dx = dx, best_dy = dy;
        }
    // On real time the carriage parks within a line of its mark, depending on when the host
    // thread runs (exact registration is proved on the virtual clock by the scan matrix); the
    // tone is judged at the registration found, which must be within one pixel and one line.
    EXPECT_LE(std::abs(best_dx), 1);
    EXPECT_LE(std::abs(best_dy), 1);
    double mse = Mse(pic, truth, best_dx, best_dy, margin);
    double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GE(psnr, min_psnr);
}

}  // namespace cli_test
