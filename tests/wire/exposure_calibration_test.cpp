// The exposure searches against a device whose strip lines the test computes from the light
// windows (or keeps fixed): the 15-pass floors of the colour (63) and the other variants (127),
// the evenness test of the power-up variant judged on the first line (87 of 250 passes, 86
// fails with the windows already in the register set), the single-channel search that keeps red
// and blue dark, and a converged channel that keeps its window while the others search on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "calib/exposure_calibration.h"
#include "control/power_up.h"
#include "driver_env.h"
#include "line_model_device.h"
#include "link/registers.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "state/shared_state.h"

namespace kt {
namespace {

using Bytes = std::vector<uint8_t>;
using Registers = test::LineModelDevice::Registers;

enum class Variant { Colour, Gray, PowerUp };

uint16_t OffTime(const Registers& regs, int channel) {
    return static_cast<uint16_t>(regs[0x2E + 4 * channel] << 8 | regs[0x2F + 4 * channel]);
}

// A strip line whose brightest sample is `level` and darkest `minimum`.
uint8_t StripSample(uint32_t sample, int level, int minimum) {
    if (sample == 700) return static_cast<uint8_t>(level);
    if (sample == 1900) return static_cast<uint8_t>(minimum);
    return static_cast<uint8_t>((level + minimum) / 2);
}

// Fixed levels and minima per channel; lines after the first of each capture have minimum
// `later_minimum` (only the power-up variant ignores them).
test::LineModelDevice::Model Fixed(std::array<int, 3> level, std::array<int, 3> minimum,
                                   int later_minimum = -1) {
    return [=](const Registers&, uint32_t, int c, uint32_t line, uint32_t sample) {
        const int m = line > 0 && later_minimum >= 0 ? later_minimum : minimum[c];
        return StripSample(sample, level[c], m);
    };
}

// The level follows the off time: (off - 23) / divisor[c]. Red reads 245 in the first capture
// and 200 afterwards: converged at once, it must not be searched again.
uint8_t Windowed(const Registers& regs, uint32_t capture, int c, uint32_t, uint32_t sample) {
    constexpr int kDivisor[3] = {1, 4, 8};
    int level = std::min(255, (OffTime(regs, c) - 23) / kDivisor[c]);
    if (c == 0) level = capture == 0 ? 245 : 200;
    return StripSample(sample, level, level / 2);
}

struct ExposureCase {
    const char* name;
    Variant variant;
    test::LineModelDevice::Model model;
    Result code;
    size_t captures;
    // Off times of red, green and blue written after each capture (the first write, before the
    // first capture, is 2664 for every searched channel).
    std::vector<std::array<uint16_t, 3>> off_times;
};

const uint16_t kInitial = 2664;

std::vector<ExposureCase> Cases() {
    std::vector<ExposureCase> cases = {
        {"GrayAt120FailsAfter15Passes",
         Variant::Gray,
         Fixed({0, 120, 0}, {0, 100, 0}),
         ErrExposureCalibration,
         15,
         {}},
        {"GrayAt127PassesAfter15Passes",
         Variant::Gray,
         Fixed({0, 127, 0}, {0, 100, 0}),
         Ok,
         15,
         {}},
        {"ColourAt240And250PassesAfter15Passes",
         Variant::Colour,
         Fixed({240, 250, 250}, {100, 100, 100}),
         Ok,
         15,
         {}},
        {"ColourAt62FailsAfter15Passes",
         Variant::Colour,
         Fixed({62, 250, 250}, {30, 100, 100}),
         ErrExposureCalibration,
         15,
         {}},
        {"PowerUpEvenAt87Of250",
         Variant::PowerUp,
         Fixed({250, 250, 250}, {87, 87, 87}, 0),
         Ok,
         1,
         {{kInitial, kInitial, kInitial}}},
        {"PowerUpUnevenAt86Of250",
         Variant::PowerUp,
         Fixed({250, 250, 250}, {87, 86, 87}),
         ErrExposureCalibration,
         1,
         {{kInitial, kInitial, kInitial}}},
        {"ConvergedRedKeepsItsWindow",
         Variant::Colour,
         Windowed,
         Ok,
         4,
         {{2664, 1343, 1343}, {2664, 683, 2003}, {2664, 1013, 2003}, {2664, 1013, 2003}}},
    };
    return cases;
}

class ExposureCalibrationTest : public ::testing::Test {
  protected:
    void TearDown() override { test::ResetDriverState(); }
};

// The off times of each window run 0x2C..0x37 written after a capture started.
std::vector<std::array<uint16_t, 3>> OffTimesAfterCaptures(
    const std::vector<std::pair<uint8_t, uint8_t>>& writes) {
    std::vector<std::array<uint16_t, 3>> out;
    bool captured = false;
    for (size_t i = 0; i + 12 <= writes.size(); ++i) {
        if (writes[i] == std::pair<uint8_t, uint8_t>{0x07, 0x03}) captured = true;
        if (!captured || writes[i].first != 0x2C) continue;
        Registers r{};
        for (size_t k = 0; k < 12; ++k) r[writes[i + k].first] = writes[i + k].second;
        out.push_back({OffTime(r, 0), OffTime(r, 1), OffTime(r, 2)});
        captured = false;
    }
    return out;
}

TEST_F(ExposureCalibrationTest, FloorsEvennessAndConvergedChannels) {
    for (const ExposureCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const bool gray = c.variant == Variant::Gray;
        test::LineModelDevice dev(gray ? 2554 : 3 * 2554, 1, c.model);
        dev.SetRegister(0x45, 0x13);  // bit 4 set: cleared for the captures
        test::ResetDriverState();
        platform::UseVirtualClock(true);
        ResetScanState();
        Shared().scan.setup.plan.ChipMode = gray ? kChipSingle : kChipColour;
        ASSERT_TRUE(OpenScannerDevice(dev.Path().c_str()));

        const Result r = c.variant == Variant::Gray     ? CalibrateExposureGray()
                         : c.variant == Variant::Colour ? CalibrateExposureColor()
                                                        : CalibrateExposurePowerUp();
        EXPECT_EQ(r, c.code);
        const auto writes = dev.Writes();
        EXPECT_EQ(std::count(writes.begin(), writes.end(), std::pair<uint8_t, uint8_t>{0x07, 3}),
                  static_cast<long>(c.captures));
        if (!c.off_times.empty()) {
            EXPECT_EQ(OffTimesAfterCaptures(writes), c.off_times);
        }
        if (gray) {
            // Red and blue stay dark: every write to their windows is 0.
            for (uint8_t a : {0x2C, 0x2D, 0x2E, 0x2F, 0x34, 0x35, 0x36, 0x37}) {
                const Bytes w = dev.WritesTo(a);
                EXPECT_FALSE(w.empty());
                EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](uint8_t v) { return v == 0; }))
                    << "window register " << int(a);
            }
        }
        // The register set holds the last windows once the search was accepted (the
        // power-up variant's evenness failure comes after that copy).
        const bool copied = r == Ok || c.variant == Variant::PowerUp;
        const Bytes last12 = [&] {
            Bytes b;
            for (auto it = writes.rbegin(); it != writes.rend() && b.size() < 12; ++it)
                if (it->first >= 0x2C && it->first <= 0x37) b.insert(b.begin(), it->second);
            return b;
        }();
        for (uint8_t i = 0; i < 12; ++i) {
            const RegisterSetEntry* e = FindRegisterSetEntry(uint8_t(0x2C + i));
            ASSERT_NE(e, nullptr);
            if (copied) {
                EXPECT_EQ(e->scan_value, last12[i]) << int(i);
                EXPECT_EQ(e->calibration_value, last12[i]) << int(i);
            }
        }
        // Bit 4 of 0x45 comes back after a success, and after a failure only in the power-up
        // variant.
        const Bytes r45 = dev.WritesTo(0x45);
        ASSERT_FALSE(r45.empty());
        const bool restored = r == Ok || c.variant == Variant::PowerUp;
        EXPECT_EQ(r45.back(), restored ? 0x13 : 0x03);
    }
}

}  // namespace
}  // namespace kt
