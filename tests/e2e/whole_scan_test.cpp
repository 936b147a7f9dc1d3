// Whole scans on the virtual scanner, from the opened device to StopScan: the calibration cache
// the scans build and reuse, and the image compared with the scanner's ground truth.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "driver_env.h"
#include "initialized_scanner.h"
#include "ktscan/ktscan.h"
#include "link/register_map.h"
#include "scan_record.h"
#include "shading/shading_state.h"
#include "state/shared_state.h"

namespace kt {
namespace {

// Drives complete scans through the driver's calls and checks two results: how the calibration
// cache file grows, and how close the image comes to the truth. Scan is the shared path from
// parameters to pixels. The cache test brackets it with transaction counts, so that the number of
// captures tells a calibrating scan from one served by the cache, while the image test passes its
// pixels to Psnr.
struct Window {
    uint16_t left, top, width, height;
};

class WholeScanTest : public test::InitializedScannerTest {
  protected:
    // A missing file gives -1, which keeps it apart from an empty one.
    off_t CacheSize() {
        struct stat st {};
        return stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
    }
    // One scan; the image as the host reads it.
    std::vector<uint8_t> Scan(uint8_t mode, uint16_t xres, uint16_t yres, Window w,
                              DataStatus& ds) {
        ScanParameter p = test::ScanRecord({.mode = mode,
                                            .xres = xres,
                                            .yres = yres,
                                            .left = w.left,
                                            .top = w.top,
                                            .width = w.width,
                                            .height = w.height});
        // A refused step records a failure and returns an empty image, since the ASSERT macros
        // need a function that returns void. Tests that use the pixels check for empty first.
        if (SetScanParameter(&p) != 1) {
            ADD_FAILURE() << "SetScanParameter " << Process().LastError.load();
            return {};
        }
        // Asked only once the parameters are accepted; TotalBytes then sizes both the buffer and
        // the single read.
        EXPECT_EQ(GetDataStatus(&ds), 1);
        if (StartScan() != 1) {
            ADD_FAILURE() << "StartScan " << Process().LastError.load();
            return {};
        }
        std::vector<uint8_t> image(ds.TotalBytes);
        EXPECT_EQ(ReadScan(0, image.data(), ds.TotalBytes), 1) << Process().LastError.load();
        EXPECT_EQ(StopScan(), 1);
        return image;
    }
    // `from` is a TransactionCount taken before the scan, which leaves out the captures of earlier
    // scans in the same trace.
    size_t CapturesSince(uint64_t from) {
        size_t n = 0;
        for (uint8_t v : Trace().Since(from).WritesTo(reg::Command)) n += v == cmd::Capture;
        return n;
    }
};

// PSNR of the image against the ground truth, leaving out `margin` pixels at every edge.
double Psnr(const std::vector<uint8_t>& got, const ktsim::Image& truth, int margin) {
    double sum = 0;
    size_t n = 0;
    for (int y = margin; y < truth.height - margin; ++y)
        for (int x = margin; x < truth.width - margin; ++x)
            for (int c = 0; c < truth.channels; ++c) {
                double d = double(got[(size_t(y) * truth.width + x) * truth.channels + c]) -
                           truth.At(x, y, c);
                sum += d * d;
                ++n;
            }
    // An image with nothing inside the margins gives 99, the same as an exact match, so the window
    // must be larger than both margins together.
    double mse = n ? sum / double(n) : 0;
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(WholeScanTest, CacheIsBuiltOnceAndReusedByTheSameKey) {
    DataStatus ds{};
    Window w{600, 600, 600, 120};
    uint64_t start = Sim().TransactionCount();
    auto first = Scan(4, 300, 300, w, ds);
    ASSERT_FALSE(first.empty());
    EXPECT_GT(CapturesSince(start), 1u);  // calibration captures and the scan
    EXPECT_EQ(CacheSize(), 30728);

    // Counted afresh, or the first scan's calibration captures would be included.
    start = Sim().TransactionCount();
    auto second = Scan(4, 300, 300, w, ds);
    EXPECT_EQ(CapturesSince(start), 1u);  // only the scan itself
    EXPECT_EQ(CacheSize(), 30728);

    // Only the mode differs from the scans before, and that is enough for a new key: the file
    // grows by 36 + 10212 = 10248 bytes to 40976.
    Scan(2, 300, 300, w, ds);  // another key: appended
    EXPECT_EQ(CacheSize(), 30728 + 36 + 10212);
    // Starts away from the expected 2, so a call that succeeds without writing the status is
    // noticed.
    uint8_t status = 9;
    EXPECT_EQ(GetCalibrationStatus(&status), 1);
    EXPECT_EQ(status, 2);  // four list keys are still missing
}

TEST_F(WholeScanTest, ColourAndGrayMatchTheGroundTruth) {
    struct Case {
        uint8_t mode;
        uint16_t xres, yres;
        Window w;
    };
    // Windows are in 1/600 inch: 1200 by 300 at 300 dpi makes 600 by 150 pixels, 1200 by 400 at
    // 150 makes 300 by 100, and 2400 by 600 at 75 makes 300 by 75.
    for (Case c : {Case{4, 300, 300, {1200, 1200, 1200, 300}}, Case{2, 150, 150, {0, 0, 1200, 400}},
                   Case{4, 75, 75, {2400, 3000, 2400, 600}}}) {
        DataStatus ds{};
        auto image = Scan(c.mode, c.xres, c.yres, c.w, ds);
        ASSERT_FALSE(image.empty());
        ktsim::Image truth = Sim().GroundTruth(
            {c.w.left, c.w.top, c.w.width, c.w.height},
            c.mode == 4 ? ktsim::ScanMode::Color : ktsim::ScanMode::Gray, c.xres, c.yres);
        // Psnr indexes the image by the truth's dimensions without a bounds check, so a size
        // mismatch has to end the test here.
        ASSERT_EQ(size_t(truth.width * truth.channels), ds.LineBytes);
        ASSERT_EQ(uint32_t(truth.height), ds.Lines);
        EXPECT_GE(Psnr(image, truth, 4), 30.0) << int(c.mode) << " " << c.xres;
    }
}

}  // namespace
}  // namespace kt
