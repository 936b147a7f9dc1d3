// Whole scans on the virtual scanner, from FindScannerEx to StopScan, compared with the
// scanner's ground truth: colour, gray and line art at every horizontal resolution with every
// vertical one, colour reduced from 600 lines per inch (mode 5), windows at the corners and at
// the far end, inverted and custom tone tables, on the test chart and on a second document.
// Registration is exact across (within one pixel for a left edge between pixels) and within one
// pixel down; colour and gray reach 30 dB PSNR away from the edges; line art agrees on 98 % of
// the pixels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "scan_record.h"
#include "shading/shading_state.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

using Bytes = std::vector<uint8_t>;

struct Window {
    uint16_t left, top, width, height;
};
enum class Tone { Identity, Inverted, Custom };
enum class Doc { Chart, Second };

struct Case {
    std::string name;
    uint8_t mode;  // 0 line art, 2 gray, 4 colour, 5 colour reduced from 600 lpi
    uint16_t xres, yres;
    Window w;
    Tone tone = Tone::Identity;
    Doc doc = Doc::Chart;
};

// The custom tone table: output 64 + level / 2 for the 8-bit level of the 12-bit input.
uint8_t Custom(int level8) { return static_cast<uint8_t>(64 + level8 / 2); }
// Line art: white (1) where the gray level reaches the threshold of the default level 128.
constexpr int kLineArtThreshold = 141;

// A second document: smooth colour waves with a few solid blocks, 1024 pixels square.
std::shared_ptr<const ktsim::Document> SecondDocument() {
    ktsim::Image img;
    img.width = img.height = 1024;
    img.channels = 3;
    img.pixels.resize(size_t(1024) * 1024 * 3);
    for (int y = 0; y < 1024; ++y)
        for (int x = 0; x < 1024; ++x) {
            uint8_t* p = &img.pixels[(size_t(y) * 1024 + x) * 3];
            p[0] = uint8_t(128 + 100 * std::sin(x / 61.0));
            p[1] = uint8_t(128 + 110 * std::sin(y / 47.0 + x / 97.0));
            p[2] = uint8_t(x / 4);
            bool block = (x / 256 + y / 256) % 3 == 0 && x % 256 > 64 && y % 256 > 64;
            if (block) p[0] = p[1] = p[2] = uint8_t(x % 512 < 256 ? 20 : 235);
        }
    return ktsim::MakeImageDocument(std::move(img));
}

class ScanMatrixTest : public test::VirtualScannerTest, public ::testing::WithParamInterface<Case> {
  protected:
    // One cache file for the whole suite: every key is calibrated once.
    static void SetUpTestSuite() { cache_path_ = test::TempPath("matrix-R415VA.shd"); }
    static void TearDownTestSuite() { unlink(cache_path_.c_str()); }
    void SetUp() override {
        test::VirtualScannerTest::SetUp();
        ResetShadingState();
        if (GetParam().doc == Doc::Chart)
            Sim().LoadTestChart();
        else
            Sim().SetDocument(SecondDocument());
        ASSERT_EQ(InitializeScanner(), 1) << Process().LastError.load();
        std::snprintf(Shading().CacheFilePath, sizeof Shading().CacheFilePath, "%s",
                      cache_path_.c_str());
    }
    void TearDown() override {
        ResetShadingState();
        test::VirtualScannerTest::TearDown();
    }
    static std::string cache_path_;
};
std::string ScanMatrixTest::cache_path_;

// The host's view of pixel (x, y) channel c: 0..255, line art as 0 or 255.
struct Output {
    const Bytes& data;
    uint32_t line_bytes;
    int channels;
    bool bits;
    int At(int x, int y, int c) const {
        if (bits) return (data[size_t(y) * line_bytes + x / 8] >> (7 - x % 8) & 1) ? 255 : 0;
        return data[size_t(y) * line_bytes + size_t(x) * channels + c];
    }
};

// Mean squared difference of the output shifted by (dx, dy) against the truth, over the
// pixels at least `margin` from every border of the image and, with `flat`, only where the
// truth is flat: no neighbour within one pixel differs by more than kEdgeStep, so that a
// registration within one pixel does not count as a tone error. `n` receives the pixels
// compared.
constexpr int kEdgeStep = 24;
bool Flat(const ktsim::Image& t, int x, int y) {
    for (int c = 0; c < t.channels; ++c)
        for (int v = y - 1; v <= y + 1; ++v)
            for (int u = x - 1; u <= x + 1; ++u)
                if (std::abs(int(t.At(u, v, c)) - int(t.At(x, y, c))) > kEdgeStep) return false;
    return true;
}
double Mse(const Output& got, const ktsim::Image& truth, int dx, int dy, int margin,
           bool flat = false, size_t* pixels = nullptr) {
    double sum = 0;
    size_t n = 0;
    for (int y = margin; y < truth.height - margin; ++y)
        for (int x = margin; x < truth.width - margin; ++x) {
            if (flat && !Flat(truth, x, y)) continue;
            for (int c = 0; c < truth.channels; ++c) {
                double d = double(got.At(x + dx, y + dy, c)) - truth.At(x, y, c);
                sum += d * d;
            }
            ++n;
        }
    if (pixels) *pixels = n;
    return n ? sum / double(n * truth.channels) : 0;
}

// The rows of a 600-line image that a reduction to `lines` per inch keeps: row i when the
// reduced line count steps on from row i to row i + 1.
ktsim::Image KeptRows(const ktsim::Image& full, int lines) {
    ktsim::Image kept{full.width, 0, full.channels, {}};
    const size_t row = size_t(full.width) * full.channels;
    for (int i = 0; i < full.height; ++i)
        if ((i + 1) * lines / 600 != i * lines / 600) {
            kept.pixels.insert(kept.pixels.end(), full.pixels.begin() + i * row,
                               full.pixels.begin() + (i + 1) * row);
            ++kept.height;
        }
    return kept;
}

TEST_P(ScanMatrixTest, MatchesTheGroundTruth) {
    const Case& c = GetParam();
    const bool colour = c.mode >= 4, lineart = c.mode == 0;
    if (c.tone == Tone::Custom) {
        // 4096 entries of 16 bits, little-endian; the driver keeps the high byte.
        Bytes table(8192);
        for (int i = 0; i < 4096; ++i) table[2 * i + 1] = Custom(i / 16);
        for (uint8_t ch = 1; ch <= 3; ++ch) ASSERT_EQ(SetGammaTable(table.data(), ch, 8192), 1);
    }

    ScanParameter p = test::ScanRecord({.mode = c.mode,
                                        .xres = c.xres,
                                        .yres = c.yres,
                                        .left = c.w.left,
                                        .top = c.w.top,
                                        .width = c.w.width,
                                        .height = c.w.height,
                                        .depth = static_cast<uint8_t>(lineart  ? 1
                                                                      : colour ? 24
                                                                               : 8),
                                        .invert = c.tone == Tone::Inverted});
    ASSERT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
    DataStatus ds{};
    ASSERT_EQ(GetDataStatus(&ds), 1);
    ASSERT_EQ(StartScan(), 1) << Process().LastError.load();
    Bytes image(ds.TotalBytes);
    EXPECT_EQ(ReadScan(0, image.data(), ds.TotalBytes), 1) << Process().LastError.load();
    EXPECT_EQ(StopScan(), 1);

    // The ground truth, with the tone mapping and the threshold applied to it. Mode 5 scans at
    // 600 lines per inch and keeps whole lines (the last of each group: 7, 15, ... at 75), so its
    // truth is those rows of the 600-line truth, not an average over each group.
    const ktsim::ScanArea area{c.w.left, c.w.top, c.w.width, c.w.height};
    const ktsim::ScanMode scan_mode = colour ? ktsim::ScanMode::Color : ktsim::ScanMode::Gray;
    ktsim::Image truth = c.mode == 5
                             ? KeptRows(Sim().GroundTruth(area, scan_mode, c.xres, 600), c.yres)
                             : Sim().GroundTruth(area, scan_mode, c.xres, c.yres);
    for (uint8_t& v : truth.pixels) {
        if (lineart) v = v >= kLineArtThreshold ? 255 : 0;
        if (c.tone == Tone::Inverted) v = uint8_t(255 - v);
        if (c.tone == Tone::Custom) v = Custom(v);
    }
    ASSERT_EQ(truth.width, c.w.width * c.xres / 600);
    ASSERT_EQ(truth.height, c.w.height * c.yres / 600);
    const uint32_t line_bytes =
        lineart ? uint32_t(truth.width + 7) / 8 : uint32_t(truth.width * truth.channels);
    ASSERT_EQ(ds.LineBytes, line_bytes);
    ASSERT_EQ(ds.Lines, uint32_t(truth.height));
    Output got{image, line_bytes, truth.channels, lineart};

    // Registration: the best alignment within three pixels is within one.
    constexpr int kSearch = 3, kMargin = 4;
    int best_dx = 0, best_dy = 0;
    double best = Mse(got, truth, 0, 0, kMargin + kSearch);
    for (int dy = -kSearch; dy <= kSearch; ++dy)
        for (int dx = -kSearch; dx <= kSearch; ++dx) {
            double m = Mse(got, truth, dx, dy, kMargin + kSearch);
            if (m < best - 1e-9) best = m, best_dx = dx, best_dy = dy;
        }
    // A left edge on the pixel grid of the resolution has its pixel exactly.
    if (c.w.left % (600 / c.xres) == 0)
        EXPECT_EQ(best_dx, 0) << "registration off across";
    else
        EXPECT_LE(std::abs(best_dx), 1) << "registration off across";
    EXPECT_LE(std::abs(best_dy), 1) << "registration off down";

    if (lineart) {
        double mse = Mse(got, truth, 0, 0, kMargin);
        double agreement = 1.0 - mse / (255.0 * 255.0);  // each disagreement costs 255²
        EXPECT_GE(agreement, 0.98);
    } else {
        size_t flat = 0,
               interior = size_t(truth.width - 2 * kMargin) * (truth.height - 2 * kMargin);
        double mse = Mse(got, truth, 0, 0, kMargin, true, &flat);
        ASSERT_GE(flat * 2, interior) << "the window is mostly edges";
        double psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
        EXPECT_GE(psnr, 30.0) << "shift of best fit " << best_dx << "," << best_dy;
    }
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    // Colour patches, the stepped ramp and the gaps between them.
    const Window patches{2424, 1104, 512, 256};
    const Window patch_edge{2424, 1232, 512, 128};  // for 600 and 1200 lines per inch
    const char* names[] = {"LineArt", "", "Gray", "", "Colour", "Mode5"};
    for (uint8_t mode : {4, 2, 0})
        for (uint16_t x : {75, 150, 300, 600})
            for (uint16_t y : {75, 150, 300, 600, 1200})
                cases.push_back(
                    {std::string(names[mode]) + std::to_string(x) + "x" + std::to_string(y), mode,
                     x, y, y >= 600 ? patch_edge : patches});
    for (uint16_t y : {75, 150, 300, 600})
        cases.push_back(
            {"Mode5_300x" + std::to_string(y), 5, 300, y, y >= 600 ? patch_edge : patches});
    // The registration crosses at the four corners; the lower two touch the far end.
    const Window corners[] = {
        {0, 0, 384, 384}, {4720, 0, 384, 384}, {0, 6632, 384, 384}, {4720, 6632, 384, 384}};
    const char* corner_names[] = {"TopLeft", "TopRight", "BottomLeft", "BottomRight"};
    for (int k = 0; k < 4; ++k) {
        cases.push_back(
            {std::string("Corner") + corner_names[k] + "Colour", 4, 300, 300, corners[k]});
        cases.push_back(
            {std::string("Corner") + corner_names[k] + "Gray", 2, 150, 300, corners[k]});
    }
    // Narrow windows are widened to a window that ends where the request ends; its start
    // (3000 + 1001 - the widened width) falls between chip pixels.
    const Window odd_end{3000, 1104, 1001, 256};
    cases.push_back({"WidenedOddEndColour300", 4, 300, 300, odd_end});
    cases.push_back({"WidenedOddEndColour150", 4, 150, 150, odd_end});
    cases.push_back({"WidenedOddEndGray300", 2, 300, 300, odd_end});
    cases.push_back({"FarEndGray600", 2, 600, 600, {16, 6760, 512, 256}});
    cases.push_back({"FarEndLineArt300", 0, 300, 150, {2000, 6632, 768, 384}});
    // Tone tables.
    cases.push_back({"InvertedColour", 4, 300, 300, patches, Tone::Inverted});
    cases.push_back({"InvertedGray", 2, 150, 150, patches, Tone::Inverted});
    cases.push_back({"InvertedLineArt", 0, 300, 300, {2704, 3600, 768, 384}, Tone::Inverted});
    cases.push_back({"CustomColour", 4, 300, 300, patches, Tone::Custom});
    cases.push_back({"CustomGray", 2, 600, 300, patches, Tone::Custom});
    // The framed square: clean edges for line art.
    cases.push_back({"FrameLineArt600", 0, 600, 600, {2704, 3600, 768, 384}});
    // A second document.
    cases.push_back(
        {"SecondColour300", 4, 300, 300, {128, 128, 768, 768}, Tone::Identity, Doc::Second});
    cases.push_back(
        {"SecondGray150", 2, 150, 600, {200, 64, 768, 768}, Tone::Identity, Doc::Second});
    cases.push_back({"SecondColour75", 4, 75, 75, {0, 0, 1024, 1024}, Tone::Identity, Doc::Second});
    cases.push_back(
        {"SecondLineArt600", 0, 600, 300, {256, 256, 512, 512}, Tone::Identity, Doc::Second});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Scans, ScanMatrixTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace kt
