/*
 * Scores a picture against a rendering of the same chart area: mean squared error turned into PSNR
 * for gray and colour, the share of differing pixels for line art. ExpectMatchesTruth checks the
 * size first, because the scoring loops index the picture by the truth's dimensions. On the
 * virtual clock it shifts gray and colour pictures to prove that no shift fits better; on the real
 * clock it renders the truth again at moved rows and keeps the best score. AreaAverageTo400 works
 * apart from this, deriving one truth image from another.
 */
#include "truth_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace cli_test {
namespace {

// Must not be less than the largest shift tried, 2 pixels, or Mse would read outside the picture.
constexpr int kMargin = 4;

// Line art gets the gray rendering, because LineartMismatch applies the threshold itself.
ktsim::Image TruthOf(Mode mode, Area area, int dpi) {
    return ktsim::GroundTruth(
        ktsim::TestChart().get(), {area.left, area.top, area.width, area.height},
        mode == Mode::Color ? ktsim::ScanMode::Color : ktsim::ScanMode::Gray, dpi, dpi);
}

// Mean squared error of `got` shifted by (dx, dy) pixels against `truth`, kMargin in.
double Mse(const Picture& got, const ktsim::Image& truth, int dx, int dy) {
    double sum = 0;
    size_t n = 0;
    for (int y = kMargin; y < truth.height - kMargin; ++y)
        for (int x = kMargin; x < truth.width - kMargin; ++x)
            for (int c = 0; c < truth.channels; ++c) {
                double d =
                    double(got.pixels[(size_t(y + dy) * got.width + x + dx) * got.channels + c]) -
                    truth.At(x, y, c);
                sum += d * d;
                ++n;
            }
    // A truth of 8 pixels or fewer either way has nothing inside the margin; 1e9 then works out
    // near -42 dB.
    return n ? sum / double(n) : 1e9;
}

// Share of line-art pixels that disagree with the truth's tone at kLineartLevel (every pixel:
// line-art areas may be a few pixels wide).
double LineartMismatch(const Picture& got, const ktsim::Image& truth) {
    size_t differ = 0;
    for (int y = 0; y < truth.height; ++y)
        for (int x = 0; x < truth.width; ++x)
            differ +=
                (got.pixels[size_t(y) * got.width + x] != 0) != (truth.At(x, y) >= kLineartLevel);
    return double(differ) / (double(truth.width) * truth.height);
}

}  // namespace

void ExpectMatchesTruth(const Picture& pic, Mode mode, Area area, int dpi, Clock clock,
                        double min_psnr, const ktsim::Image* given_truth) {
    // A given truth is one fixed image, so it cannot be rendered again at the moved rows of the
    // real-time search.
    ASSERT_TRUE(clock == Clock::Virtual || given_truth == nullptr);
    const ktsim::Image exact = given_truth ? *given_truth : TruthOf(mode, area, dpi);
    ASSERT_EQ(pic.width, uint32_t(exact.width));
    ASSERT_EQ(pic.height, uint32_t(exact.height));
    const bool lineart = mode == Mode::Lineart;
    // Line art is judged in place (its areas may be a few pixels wide); gray and colour at
    // shifts too, each way.
    const int shift = lineart ? 0 : 1;
    double best = 1e18;
    if (lineart && clock == Clock::Virtual) {
        best = LineartMismatch(pic, exact);
    } else if (clock == Clock::Virtual) {
        // Starts outside the range tried. The strict comparison keeps the first of equal scores,
        // so a featureless area would settle on (-2, -2) and fail the checks.
        int best_dx = 9, best_dy = 9;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx)
                if (double s = Mse(pic, exact, dx, dy); s < best)
                    best = s, best_dx = dx, best_dy = dy;
        EXPECT_EQ(best_dx, 0);
        EXPECT_EQ(best_dy, 0);
        best = Mse(pic, exact, 0, 0);
    } else {
        const int rows_per_line = 600 / dpi;
        // At 150 dpi a line is 4 rows and the reach 16, so offsets from -16 to 16 are tried in
        // quarter-line steps; a best offset at either end fails the check after the loop.
        const int reach = kRealTimeReachLines * rows_per_line;
        int best_rows = 0;
        for (int rows = -reach; rows <= reach; ++rows) {
            Area moved = area;
            moved.top += rows;
            if (moved.top < 0 || moved.top + moved.height > 7016) continue;
            const ktsim::Image truth = TruthOf(mode, moved, dpi);
            for (int dx = -shift; dx <= shift; ++dx) {
                const double s = lineart ? LineartMismatch(pic, truth) : Mse(pic, truth, dx, 0);
                if (s < best) best = s, best_rows = rows;
            }
        }
        // Farther than the search reaches is more than a late stop.
        EXPECT_LT(std::abs(best_rows), reach) << "the image lies " << best_rows << " rows off";
    }
    if (lineart) {
        EXPECT_LE(best, 0.02);
        return;
    }
    // An exact match would divide by zero, so it counts as 99 dB; 30 dB corresponds to a mean
    // squared error of about 65.
    const double psnr = best == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / best);
    EXPECT_GE(psnr, min_psnr);
}

ktsim::Image AreaAverageTo400(const ktsim::Image& full, bool across, bool down) {
    ktsim::Image out;
    out.channels = full.channels;
    out.width = across ? full.width * 2 / 3 : full.width;
    out.height = down ? full.height * 2 / 3 : full.height;
    out.pixels.resize(size_t(out.width) * out.height * out.channels);
    // The 600-dpi pixels that output pixel i covers and how much of each.
    auto cover = [](int i, bool scaled, std::vector<std::pair<int, double>>* parts) {
        parts->clear();
        if (!scaled) return parts->emplace_back(i, 1.0), void();
        // Output pixel 1 spans 1.5 to 3: half of input pixel 1 and all of pixel 2, weighted 1/3
        // and 2/3. The weights on an axis add up to 1, so averages stay within 0 to 255.
        const double from = i * 1.5, to = from + 1.5;
        for (int p = int(std::floor(from)); p < to; ++p) {
            const double w = std::min<double>(to, p + 1) - std::max<double>(from, p);
            if (w > 0) parts->emplace_back(p, w / 1.5);
        }
    };
    std::vector<std::pair<int, double>> xs, ys;
    for (int y = 0; y < out.height; ++y) {
        cover(y, down, &ys);
        for (int x = 0; x < out.width; ++x) {
            cover(x, across, &xs);
            for (int c = 0; c < out.channels; ++c) {
                double v = 0;
                for (auto [py, wy] : ys)
                    for (auto [px, wx] : xs) v += wy * wx * full.At(px, py, c);
                out.pixels[(size_t(y) * out.width + x) * out.channels + c] =
                    uint8_t(std::lround(v));
            }
        }
    }
    return out;
}

}  // namespace cli_test
