// Whole scans through real libusb on the emulated USB bus, from FindScannerEx to StopScan, in
// colour, gray and line art: the image is byte for byte the one the same scan gives over the
// socket, and matches the virtual scanner's ground truth. A device unplugged mid-scan fails
// ReadScan with ErrIo within the read time-out, and once it is back a scan works again.
#include <gtest/gtest.h>
#include <libusb.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver_env.h"
#include "emulated_usb_device.h"
#include "ktscan/ktscan.h"
#include "link/register_map.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "shading/shading_state.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

using Bytes = std::vector<uint8_t>;

// `mode` and `depth` go unchanged into ScanParameter's Mode and BitDepth; `name` becomes the
// suffix of the parameterised test's name.
struct Mode {
    const char* name;
    uint8_t mode;
    uint8_t depth;
};
// The order matters: the unplug test takes its gray mode as kModes[1].
constexpr Mode kModes[] = {{"Colour", 4, 24}, {"Gray", 2, 8}, {"LineArt", 0, 1}};
constexpr ktsim::ScanArea kWindow{2424, 1104, 512, 256};  // colour patches and the ramp
constexpr uint16_t kDpi = 150;
constexpr int kLineArtThreshold = 141;  // the default level 128 on the 12-bit input

// A fresh driver and scanner on the virtual clock; `open` connects them and returns the
// device name.
class ScanRig {
  public:
    explicit ScanRig(const std::string& cache) : cache_(cache) {
        test::ResetDriverState();
        ResetShadingState();
        platform::UseVirtualClock(true);
        platform::NowMicros();
        unlink(cache_.c_str());
    }
    ~ScanRig() {
        CloseScannerDevice();
        ResetShadingState();
        unlink(cache_.c_str());
    }
    // Initialises and scans kWindow in `m`; empty on failure. With `usb`, `claims` receives
    // the interface claims the scan took, from SetScanParameter to StopScan.
    Bytes Scan(const char* device, const Mode& m, DataStatus& ds,
               const test::EmulatedUsbDevice* usb = nullptr, int* claims = nullptr) {
        int before = 0;
        if (!Start(device, m, ds, [&] { before = usb != nullptr ? usb->ClaimsGranted() : 0; }))
            return {};
        Bytes image(ds.TotalBytes);
        bool ok = ReadScan(0, image.data(), ds.TotalBytes) == 1;
        ok = StopScan() == 1 && ok;
        if (usb != nullptr) *claims = usb->ClaimsGranted() - before;
        return ok ? image : Bytes{};
    }
    // Opens, initialises, programs kWindow in `m` and starts the scan; `programming` runs just
    // before the scan is programmed.
    bool Start(
        const char* device, const Mode& m, DataStatus& ds,
        const std::function<void()>& programming = [] {}) {
        if (FindScannerEx(device) != 1 || InitializeScanner() != 1) return false;
        std::snprintf(Shading().CacheFilePath, sizeof Shading().CacheFilePath, "%s",
                      cache_.c_str());
        programming();
        return Program(m, ds) && StartScan() == 1;
    }
    static bool Program(const Mode& m, DataStatus& ds) {
        ScanParameter p{};
        if (ResetScanner(&p) != 1) return false;
        p.Mode = m.mode;
        p.BitDepth = m.depth;
        p.XResolution = p.YResolution = kDpi;
        p.Left = kWindow.left;
        p.Top = kWindow.top;
        p.Width = kWindow.width;
        p.Height = kWindow.height;
        return SetScanParameter(&p) == 1 && GetDataStatus(&ds) == 1;
    }

  private:
    std::string cache_;
};

// PSNR of the scan against the truth (line art: the share of agreeing pixels), away from a
// 4-pixel border.
double Agreement(const Bytes& image, const DataStatus& ds, const ktsim::Image& truth, bool bits) {
    // The truth must be more than 8 pixels wide and high, otherwise no pixel is counted and the
    // mean is 0/0.
    constexpr int kMargin = 4;
    double sum = 0;
    size_t n = 0;
    for (int y = kMargin; y < truth.height - kMargin; ++y)
        for (int x = kMargin; x < truth.width - kMargin; ++x)
            for (int c = 0; c < truth.channels; ++c) {
                // Line art is packed with the leftmost pixel in the top bit: x = 10 is byte 1 of
                // the row, shifted right by 5. Colour samples are interleaved: x = 10, c = 1 is
                // byte 31.
                int got = bits
                              ? ((image[size_t(y) * ds.LineBytes + x / 8] >> (7 - x % 8)) & 1) * 255
                              : image[size_t(y) * ds.LineBytes + size_t(x) * truth.channels + c];
                int want = truth.At(x, y, c);
                if (bits) want = want >= kLineArtThreshold ? 255 : 0;
                sum += double(got - want) * (got - want);
                ++n;
            }
    double mse = sum / double(n);
    // Each wrong pixel adds 255² to the sum, so the scaled mean is the share of wrong pixels: 2 in
    // 100 give a mean of 1300.5 and a result of 0.98.
    if (bits) return 1.0 - mse / (255.0 * 255.0);
    // Identical images would divide by zero, hence the fixed 99. The 30 dB the test asks for is a
    // mean square error of about 65, or some 8 gray levels.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

class UsbScanTest : public ::testing::TestWithParam<Mode> {
  protected:
    // A fatal failure in SetUp keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(test::UnderUmockdev()); }
    std::string cache_ = test::TempPath("usb-scan-R415VA.shd");
};

TEST_P(UsbScanTest, GivesTheSocketsImageAndTheGroundTruth) {
    const Mode& m = GetParam();
    Bytes over_socket, over_usb;
    DataStatus ds_socket{}, ds_usb{};
    ktsim::Image truth;
    {
        ScanRig rig(cache_);
        test::SimulatedScanner scanner;
        scanner.Sim().LoadTestChart();
        over_socket = rig.Scan(scanner.Path().c_str(), m, ds_socket);
        ASSERT_FALSE(over_socket.empty()) << Process().LastError.load();
        platform::ClockIdleScope idle;
        CloseScannerDevice();
    }
    {
        ScanRig rig(cache_);
        ktsim::VirtualScanner sim(test::VirtualClockTime());
        sim.LoadTestChart();
        test::EmulatedUsbDevice device(sim.Handler());
        int claims = -1;
        over_usb = rig.Scan(device.Name().c_str(), m, ds_usb, &device, &claims);
        ASSERT_FALSE(over_usb.empty()) << Process().LastError.load();
        EXPECT_EQ(device.OutstandingTransfers(), 0);
        // The scan claims the interface once and keeps it (a claim is a driver bind on a real
        // kernel), and gives it back at its end.
        EXPECT_GE(claims, 1);
        EXPECT_LE(claims, 4);
        EXPECT_EQ(device.ClaimsHeld(), 0);
        truth = sim.GroundTruth(
            kWindow, m.mode == 4 ? ktsim::ScanMode::Color : ktsim::ScanMode::Gray, kDpi, kDpi);
        CloseScannerDevice();
        platform::ClockIdleScope idle;
    }
    EXPECT_EQ(ds_usb.TotalBytes, ds_socket.TotalBytes);
    EXPECT_TRUE(over_usb == over_socket) << "the USB scan differs from the socket scan";
    ASSERT_EQ(truth.height, int(ds_usb.Lines));
    if (m.mode == 0)
        EXPECT_GE(Agreement(over_usb, ds_usb, truth, true), 0.98);
    else
        EXPECT_GE(Agreement(over_usb, ds_usb, truth, false), 30.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, UsbScanTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// A scan through devices of other shapes and pipes that deliver otherwise gives the same
// ground truth.
struct ShapedScan {
    const char* what;
    test::UsbShape shape;
    int split_first;  // 0: whole answers
    bool zero_length_end;
};
constexpr ShapedScan kShapedScans[] = {
    {"AlternateSetting1FullSpeedInFirst", {0xFF, 1, 1, 1, true, 64}, 0, false},
    {"Configuration2AnswersInPieces", {0xFF, 0, 2, 1, false, 512}, 100, false},
    {"ZeroLengthPackets", {}, 0, true},
};

class UsbShapedScan : public ::testing::TestWithParam<ShapedScan> {};

TEST_P(UsbShapedScan, GivesTheGroundTruth) {
    ASSERT_TRUE(test::UnderUmockdev());
    const ShapedScan& c = GetParam();
    const Mode& m = kModes[1];
    ScanRig rig(test::TempPath("usb-shaped-R415VA.shd"));
    ktsim::VirtualScanner sim(test::VirtualClockTime());
    sim.LoadTestChart();
    test::EmulatedUsbDevice device(sim.Handler(), {}, 1, 5, c.shape);
    device.SplitAnswers(c.split_first);
    device.EndAnswersWithZeroLengthPacket(c.zero_length_end);
    DataStatus ds{};
    Bytes image = rig.Scan(device.Name().c_str(), m, ds);
    ASSERT_FALSE(image.empty()) << Process().LastError.load();
    ktsim::Image truth = sim.GroundTruth(kWindow, ktsim::ScanMode::Gray, kDpi, kDpi);
    ASSERT_EQ(truth.height, int(ds.Lines));
    EXPECT_GE(Agreement(image, ds, truth, false), 30.0);
    CloseScannerDevice();
    platform::ClockIdleScope idle;
}

INSTANTIATE_TEST_SUITE_P(Shapes, UsbShapedScan, ::testing::ValuesIn(kShapedScans),
                         [](const auto& info) { return std::string(info.param.what); });

// A program that tries to grab the scanner's interface in mid-scan is refused by the kernel
// (the scan keeps it claimed), and the scan goes on to the ground truth.
TEST(UsbForeignClaim, InMidScanIsRefusedAndTheScanGivesTheGroundTruth) {
    ASSERT_TRUE(test::UnderUmockdev());
    const std::string cache = test::TempPath("usb-foreign-R415VA.shd");
    ScanRig rig(cache);
    ktsim::VirtualScanner sim(test::VirtualClockTime());
    sim.LoadTestChart();
    test::EmulatedUsbDevice device(sim.Handler());
    const Mode& m = kModes[1];
    DataStatus ds{};
    ASSERT_TRUE(rig.Start(device.Name().c_str(), m, ds)) << Process().LastError.load();
    Bytes image(ds.TotalBytes);
    const uint32_t part = ds.LineBytes * (ds.Lines / 5);  // 20 %
    ASSERT_EQ(ReadScan(0, image.data(), part), 1) << Process().LastError.load();
    {
        platform::ClockIdleScope idle;
        libusb_context* ctx = nullptr;
        ASSERT_EQ(libusb_init(&ctx), 0);
        libusb_device_handle* other =
            libusb_open_device_with_vid_pid(ctx, device.Ids().vendor, device.Ids().product);
        ASSERT_NE(other, nullptr);
        // Tried for a while, as such a program would: never between two exchanges either.
        int granted = 0;
        for (int attempt = 0; attempt < 200 && granted == 0; ++attempt) {
            const int r = libusb_claim_interface(other, 0);
            EXPECT_TRUE(r == 0 || r == LIBUSB_ERROR_BUSY) << libusb_strerror(r);
            if (r == 0) {
                ++granted;
                libusb_release_interface(other, 0);
            }
            usleep(1000);
        }
        EXPECT_EQ(granted, 0) << "the foreign program took the interface in mid-scan";
        libusb_close(other);
        libusb_exit(ctx);
    }
    ASSERT_EQ(ReadScan(0, image.data() + part, ds.TotalBytes - part), 1)
        << Process().LastError.load();
    EXPECT_EQ(StopScan(), 1);
    ktsim::Image truth = sim.GroundTruth(kWindow, ktsim::ScanMode::Gray, kDpi, kDpi);
    EXPECT_GE(Agreement(image, ds, truth, false), 30.0);
    EXPECT_EQ(device.ClaimsHeld(), 0);  // given back with the scan
    CloseScannerDevice();
    platform::ClockIdleScope idle;
}

// A scan whose reader fails (a stall on the IN pipe) closes with the chip still capturing. A
// program that then takes the interface, free between our calls, keeps every call from the
// chip; once it has let go, the next call ends the capture: the chip stops, the carriage goes
// home, and a button press is seen again.
TEST(UsbCaptureLeftRunning, IsEndedByTheNextCallOnceAForeignProgramLetsGo) {
    ASSERT_TRUE(test::UnderUmockdev());
    ScanRig rig(test::TempPath("usb-left-R415VA.shd"));
    ktsim::VirtualScanner sim(test::VirtualClockTime());
    sim.LoadTestChart();
    test::EmulatedUsbDevice device(sim.Handler());
    DataStatus ds{};
    ASSERT_TRUE(rig.Start(device.Name().c_str(), kModes[1], ds)) << Process().LastError.load();
    Bytes image(ds.TotalBytes);
    const uint32_t part = ds.LineBytes * 8;
    ASSERT_EQ(ReadScan(0, image.data(), part), 1) << Process().LastError.load();
    device.StallOnce(true);
    EXPECT_EQ(ReadScan(0, image.data() + part, ds.TotalBytes - part), 0);
    EXPECT_EQ(Process().LastError.exchange(0), ErrIo);
    StopScan();
    Process().LastError.store(0);
    ASSERT_EQ(sim.Register(reg::Command) & bits::MoveOrScan, cmd::Capture)
        << "the capture did not outlive the scan";

    libusb_context* ctx = nullptr;
    libusb_device_handle* other = nullptr;
    {
        platform::ClockIdleScope idle;
        ASSERT_EQ(libusb_init(&ctx), 0);
        other = libusb_open_device_with_vid_pid(ctx, device.Ids().vendor, device.Ids().product);
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(libusb_claim_interface(other, 0), 0) << "the scan kept the interface";
    }
    ButtonReport report{};
    EXPECT_EQ(ReadPushButton(&report), 0);
    EXPECT_EQ(Process().LastError.exchange(0), ErrBusy);
    EXPECT_EQ(sim.Register(reg::Command) & bits::MoveOrScan, cmd::Capture);
    {
        platform::ClockIdleScope idle;
        libusb_release_interface(other, 0);
        libusb_close(other);
        libusb_exit(ctx);
    }

    // The watcher's next look ends the capture; while the carriage returns the chip is busy.
    ASSERT_EQ(ReadPushButton(&report), 1) << Process().LastError.load();
    EXPECT_NE(sim.Register(reg::Command) & bits::MoveOrScan, cmd::Capture);
    for (int i = 0; i < 200 && sim.CarriagePosition() != 0; ++i) platform::SleepMs(100);
    EXPECT_EQ(sim.CarriagePosition(), 0) << "the carriage did not come home";
    sim.Press(ktsim::Button::Second);
    ASSERT_EQ(ReadPushButton(&report), 1) << Process().LastError.load();
    EXPECT_EQ(report.Pressed, 0x80) << "the press was ignored";
    EXPECT_EQ(report.Code, 2);
    sim.Release(ktsim::Button::Second);
    EXPECT_EQ(device.ClaimsHeld(), 0);
    CloseScannerDevice();
    platform::ClockIdleScope idle;
}

TEST(UsbUnplug, MidScanReadScanFailsWithinTheReadTimeOutAndAScanWorksOnceItIsBack) {
    ASSERT_TRUE(test::UnderUmockdev());
    const std::string cache = test::TempPath("usb-unplug-R415VA.shd");
    ScanRig rig(cache);
    ktsim::VirtualScanner sim(test::VirtualClockTime());
    sim.LoadTestChart();
    test::EmulatedUsbDevice device(sim.Handler());
    const Mode& m = kModes[1];
    DataStatus ds{};
    ASSERT_TRUE(rig.Start(device.Name().c_str(), m, ds)) << Process().LastError.load();
    Bytes image(ds.TotalBytes);
    const uint32_t part = ds.LineBytes * 8;
    ASSERT_EQ(ReadScan(0, image.data(), part), 1) << Process().LastError.load();
    device.Unplug();
    uint64_t t0 = platform::NowMicros();
    EXPECT_EQ(ReadScan(0, image.data() + part, ds.TotalBytes - part), 0);
    EXPECT_EQ(Process().LastError.exchange(0), ErrIo);
    EXPECT_LE(platform::NowMicros() - t0, uint64_t{kReadTimeoutMs} * 1000);
    StopScan();
    Process().LastError.store(0);
    EXPECT_EQ(device.OutstandingTransfers(), 0);

    device.Plug();
    Bytes again = rig.Scan(device.Name().c_str(), m, ds);
    EXPECT_EQ(again.size(), ds.TotalBytes) << Process().LastError.load();
    CloseScannerDevice();
    platform::ClockIdleScope idle;
}

}  // namespace
}  // namespace kt
