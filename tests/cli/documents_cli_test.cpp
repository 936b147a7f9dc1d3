// The command line making the documents people keep, on the driver's virtual clock: the
// resolutions the tool makes from the scanner's own, judged against the virtual scanner's
// ground truth reduced the same way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "run_tool.h"
#include "sim/document.h"
#include "truth_match.h"

namespace cli_test {
namespace {

const std::string kVirtualClockTool = KTSCAN_VIRTUAL_CLOCK_BIN;

std::string Mm(int units) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", units * 25.4 / 600.0);
    return b;
}

class DocumentsCli : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = MakeTempDir("ktscan-documents");
        ASSERT_FALSE(dir_.empty());
        tmp_ = dir_ + "/tmp";
        out_ = dir_ + "/out";
        ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    }
    void TearDown() override { cli_test::Run("/bin/rm", {"-rf", dir_}, {}); }
    RunResult Tool(const std::vector<std::string>& args) {
        return cli_test::Run(kVirtualClockTool, args, {tmp_, "", out_});
    }
    std::string dir_, tmp_, out_;
};

// The truth at 400 dpi: each pixel the mean of the 600-dpi pixels it covers, weighted by the
// share of each it covers (1.5 x 1.5 of them), in floating point.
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

// 50, 100 and 200 dpi are a 3:1 box of 150, 300 and 600, so the truth is the chart's at that
// resolution; 400 dpi is an area average of 600. Each image has exactly the pixels of the area
// at the asked resolution, lies where the area starts (no shift) and matches the truth at 35 dB.
TEST_F(DocumentsCli, MadeResolutionsMatchTheResampledTruthWithTheirExactSize) {
    struct Case {
        Mode mode;
        int x_dpi, y_dpi;
    };
    const Case cases[] = {
        {Mode::Gray, 50, 50},   {Mode::Gray, 100, 100},    {Mode::Color, 200, 200},
        {Mode::Gray, 400, 400}, {Mode::Color, 400, 400},   {Mode::Gray, 200, 100},
        {Mode::Gray, 300, 400}, {Mode::Lineart, 200, 200},
    };
    // The chart's fine lines, 1 to 8 pixels wide, across and down; the corner on the grid of every
    // resolution (12/600 inch), as the scanner's own 150 and 300 dpi start on theirs.
    const Area area{312, 2652, 1500, 1500};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x_dpi) + " x " + std::to_string(c.y_dpi) + " dpi, mode " +
                     std::to_string(int(c.mode)));
        const char* mode = c.mode == Mode::Color  ? "color"
                           : c.mode == Mode::Gray ? "gray"
                                                  : "lineart";
        RunResult r =
            Tool({"scan", "--mode", mode, "--resolution", std::to_string(c.x_dpi), "--y-resolution",
                  std::to_string(c.y_dpi), "-l", Mm(area.left), "-t", Mm(area.top), "-x",
                  Mm(area.width), "-y", Mm(area.height), "-o", "page.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        Picture pic = ReadPng(out_ + "/page.png");
        ASSERT_TRUE(pic.error.empty()) << pic.error;
        EXPECT_EQ(pic.width, uint32_t(area.width * c.x_dpi / 600));
        EXPECT_EQ(pic.height, uint32_t(area.height * c.y_dpi / 600));
        EXPECT_NEAR(pic.x_dpi, c.x_dpi, 0.05);
        EXPECT_NEAR(pic.y_dpi, c.y_dpi, 0.05);
        const ktsim::ScanMode truth_mode =
            c.mode == Mode::Color ? ktsim::ScanMode::Color : ktsim::ScanMode::Gray;
        const ktsim::ScanArea scan{area.left, area.top, area.width, area.height};
        const bool x400 = c.x_dpi == 400, y400 = c.y_dpi == 400;
        ktsim::Image truth = ktsim::GroundTruth(ktsim::TestChart().get(), scan, truth_mode,
                                                x400 ? 600 : c.x_dpi, y400 ? 600 : c.y_dpi);
        if (x400 || y400) truth = AreaAverageTo400(truth, x400, y400);
        ExpectMatchesTruth(pic, c.mode, area, c.x_dpi, Clock::Virtual, 35.0, &truth);
    }
}

}  // namespace
}  // namespace cli_test
