// A self-test overwrites the gamma banks and channel memories with its pattern; the next scan
// must load its tables again and still reproduce the document.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "driver_env.h"
#include "initialized_scanner.h"
#include "ktscan/ktscan.h"
#include "scan_record.h"
#include "shading/shading_state.h"
#include "state/shared_state.h"

namespace kt {
namespace {

// Runs SelfCheck, then one colour scan, and judges the image by its PSNR against the simulator's
// ground truth. Holds looks straight into the simulated memories, before the scan to prove that
// the pattern is there and after it to prove that it was replaced. The order matters: without the
// first look the second would prove nothing.
class SelfCheckThenScan : public test::InitializedScannerTest {
  protected:
    bool Holds(int bank, int kind, uint8_t value) {
        Trace();
        auto m = Sim().Memory(bank, kind);
        // An empty memory counts as not holding the value: all_of is true on an empty range, so
        // the checks after SelfCheck would otherwise pass with nothing read.
        return !m.empty() && std::all_of(m.begin(), m.end(), [&](uint8_t b) { return b == value; });
    }
};

TEST_F(SelfCheckThenScan, StartScanReloadsTheTablesAndTheScanIsCorrect) {
    ASSERT_EQ(SelfCheck(), 1) << Process().LastError.load();
    for (int bank = 0; bank < 3; ++bank) {
        EXPECT_TRUE(Holds(bank, 2, 0x55));
        EXPECT_TRUE(Holds(bank, 0, 0x55));
        EXPECT_TRUE(Holds(bank, 1, 0x55));
    }

    ScanParameter p = test::ScanRecord(
        {.xres = 150, .yres = 150, .left = 1200, .top = 1200, .width = 1800, .height = 600});
    ASSERT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
    DataStatus ds{};
    ASSERT_EQ(GetDataStatus(&ds), 1);
    ASSERT_EQ(StartScan(), 1) << Process().LastError.load();
    std::vector<uint8_t> image(ds.TotalBytes);
    EXPECT_EQ(ReadScan(0, image.data(), ds.TotalBytes), 1) << Process().LastError.load();
    EXPECT_EQ(StopScan(), 1);

    // One byte other than 0x55 is enough here, so this shows that the memories were rewritten; the
    // image comparison below judges the tables' effect.
    for (int bank = 0; bank < 3; ++bank) {
        EXPECT_FALSE(Holds(bank, 2, 0x55)) << bank;  // tone tables again
        EXPECT_FALSE(Holds(bank, 0, 0x55)) << bank;  // dark shading
        EXPECT_FALSE(Holds(bank, 1, 0x55)) << bank;  // white shading
    }
    ktsim::Image truth =
        Sim().GroundTruth({1200, 1200, 1800, 600}, ktsim::ScanMode::Color, 150, 150);
    // The loop below indexes the image by the truth's width and channels, so the sizes must agree
    // first: 1800 * 150 / 600 = 450 pixels by 150 lines.
    ASSERT_EQ(size_t(truth.width * truth.channels), ds.LineBytes);
    ASSERT_EQ(uint32_t(truth.height), ds.Lines);
    double sum = 0;
    size_t n = 0;
    const int margin = 4;
    for (int y = margin; y < truth.height - margin; ++y)
        for (int x = margin; x < truth.width - margin; ++x)
            for (int c = 0; c < truth.channels; ++c) {
                double d = double(image[(size_t(y) * truth.width + x) * truth.channels + c]) -
                           truth.At(x, y, c);
                sum += d * d;
                ++n;
            }
    const double mse = sum / double(n);
    // An exact match would divide by zero, so it counts as 99; 30 dB allows a mean squared error
    // of about 65.
    const double psnr = mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GE(psnr, 30.0);
}

}  // namespace
}  // namespace kt
