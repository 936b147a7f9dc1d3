// Calibration converges on the default virtual scanner. The calibration steps a driver runs
// (front-end offset search, exposure search, dark and white shading, strip location) are
// written out here from the scanner's documented behaviour, independently of the driver, and
// run against the model for the power-up calibration and for every calibrated setting; then a
// corrected scan must reproduce the document.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "sim/model_constants.h"
#include "sim_host.h"

namespace {

using simtest::SimHost;
constexpr int kPlane = 2554;  // 300-dpi calibration plane: 2552 samples + 2 bytes

// One object carries the state between the calibration steps. CalibrateExposure leaves the channel
// 1 level in green_level, LightAndStrip turns that into a threshold and stores the strip position,
// and the later carriage moves add strip_offset. LightAndStrip therefore has to run first.
struct Calibrator {
    SimHost& h;
    bool colour = true;
    int strip_offset = 0;
    int green_level = 0;
    int passes = 0;

    void Stop() {
        h.WriteReg(0x07, 0x00);
        h.Sleep(10);
    }
    // Maps a 12-bit index to 8 bits by dropping the low four bits, so 0 to 15 give 0 and 4095
    // gives 255. The measured levels then follow the samples linearly.
    void IdentityGamma() {
        std::vector<uint8_t> ramp(4096);
        for (int i = 0; i < 4096; ++i) ramp[i] = static_cast<uint8_t>(i >> 4);
        for (uint8_t b = 0; b < 3; ++b) UploadMemory(b, 2, ramp);
    }
    // Selects the target in register 0x03, with the bank above the two kind bits (bank 2, kind 1
    // gives 9), and zeroes 0x04 and 0x05 before streaming the data. Callers use kind 0 for the
    // dark table, 1 for the gains and 2 for gamma.
    void UploadMemory(uint8_t bank, uint8_t kind, const std::vector<uint8_t>& data) {
        h.WriteReg(0x03, static_cast<uint8_t>(bank << 2 | kind));
        h.WriteReg(0x04, 0);
        h.WriteReg(0x05, 0);
        h.Write(0x06, data);
    }
    // The period depends on the divider held in register 0x08: 10 gives 96000 / 192 = 500 and 22
    // gives 250. Call it again once the divider has changed.
    void SlowPeriod() {
        uint8_t d = h.ReadReg(0x08);
        h.Write16(0x48, static_cast<uint16_t>(2000 * 48 / ((d + 2) * 16)));
    }
    // The command is issued only while bit 0 of register 0x02 is clear, but the wait happens
    // either way. A failed ASSERT here returns from this helper alone, so the caller carries on
    // with the failure recorded.
    void ReturnHome() {
        if (!(h.ReadReg(0x02) & 1)) h.WriteReg(0x07, 0x02);
        ASSERT_TRUE(h.WaitIdle());
    }
    // Borrows ten registers for one move and puts them back afterwards, so a caller's scan set-up
    // survives it. The distance goes big-endian into 0x4A and 0x4B, and the period is the one
    // SlowPeriod computes.
    void MoveCarriage(uint16_t units) {
        const uint8_t d = h.ReadReg(0x08);
        const uint16_t period = static_cast<uint16_t>(2000 * 48 / ((d + 2) * 16));
        const uint8_t regs[10] = {0x08, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4E, 0x4F, 0x50};
        const uint8_t vals[10] = {d,
                                  0x3F,
                                  0xFF,
                                  static_cast<uint8_t>(period >> 8),
                                  static_cast<uint8_t>(period),
                                  static_cast<uint8_t>(units >> 8),
                                  static_cast<uint8_t>(units),
                                  4,
                                  2,
                                  0};
        uint8_t saved[10];
        for (int i = 0; i < 10; ++i) {
            saved[i] = h.ReadReg(regs[i]);
            h.WriteReg(regs[i], vals[i]);
        }
        Stop();
        h.WriteReg(0x51, 0xFC);
        h.WriteReg(0x07, 0x05);
        h.Sleep(50);
        h.WriteReg(0x51, 0x00);
        ASSERT_TRUE(h.WaitIdle());
        Stop();
        for (int i = 0; i < 10; ++i) h.WriteReg(regs[i], saved[i]);
    }
    // Each channel has two words, four registers apart, so channel 2 uses 0x34 and 0x36. In gray,
    // channels 0 and 2 get zero for both, leaving channel 1 as the one that is measured.
    void Windows(const uint16_t off[3], bool gray) {
        for (int c = 0; c < 3; ++c) {
            bool dark = gray && c != 1;
            h.Write16(static_cast<uint8_t>(0x2C + 4 * c), dark ? 0 : 23);
            h.Write16(static_cast<uint8_t>(0x2E + 4 * c), dark ? 0 : off[c]);
        }
    }
    // Accepts a level of 245 to 250 and leaves both values alone. Otherwise it halves towards prev
    // if prev lies in the wanted direction, or goes on by half the last step. From off 2664 and
    // prev 5306, a low level gives 3985; a second low level then gives 3985 + 660 = 4645, while a
    // high one gives 3324.
    static bool SearchStep(uint16_t& off, uint16_t& prev, int level) {
        uint16_t next;
        if (level < 245)
            next = prev >= off ? (off + prev) / 2 : off + (off - prev) / 2;
        else if (level > 250)
            next = prev <= off ? (off + prev) / 2 : off - (prev - off) / 2;
        else
            return true;
        prev = off;
        off = next;
        return false;
    }

    // Gray measures channel 1 alone. Colour and Gray average the maxima of eight lines, while
    // PowerUp takes the maximum of the first line and also demands evenness across it.
    enum class Exposure { Colour, Gray, PowerUp };
    // Returns false when the search fails; `levels`/`minimum` get the last measurement.
    bool CalibrateExposure(Exposure variant, int levels[3], int minimum[3]) {
        const bool gray = variant == Exposure::Gray;
        const int line = gray ? kPlane : 3 * kPlane;
        h.WriteReg(0x57, 0x1F);
        // Bit 0x10 is cleared for the search and the saved value goes back only on success; the
        // failure returns leave it cleared.
        const uint8_t r45 = h.ReadReg(0x45);
        h.WriteReg(0x45, r45 & ~0x10);
        h.WriteReg(0x29, 0x00);
        h.WriteReg(0x4E, static_cast<uint8_t>((line >> 10) / 2 + 1));
        h.WriteReg(0x09, 0x1A);
        h.WriteReg(0x42, 0x20);
        h.WriteReg(0x26, 0x15);
        IdentityGamma();
        uint16_t off[3] = {2664, 2664, 2664}, prev[3] = {5306, 5306, 5306};
        // In gray the two unmeasured channels count as done from the start, so the same three-way
        // test ends the loop for both modes.
        bool done[3] = {gray, false, gray};
        Windows(off, gray);
        h.WriteReg(0x29, gray ? 0x03 : 0x02);
        bool ok = false;
        // Success needs passes below 15, so the search has 14 passes to converge and a fifteenth
        // can only end in failure. The count is a member so that the tests can check it
        // afterwards.
        for (passes = 1; passes <= 15; ++passes) {
            if (gray) h.Sleep(50);
            Stop();
            if (!gray) h.WriteReg(0x07, 0x00);
            h.WriteReg(0x07, 0x03);
            std::vector<uint8_t> data = h.ReadImage(8 * line);
            h.WriteReg(0x07, 0x00);
            if (data.size() != static_cast<size_t>(8 * line)) return false;
            for (int c = 0; c < 3; ++c) {
                if (gray && c != 1) continue;
                int sum = 0, first_max = 0, first_min = 255;
                for (int n = 0; n < 8; ++n) {
                    const uint8_t* p = data.data() + n * line + (gray ? 0 : c * kPlane);
                    int mx = *std::max_element(p, p + 2552);
                    sum += mx;
                    if (n == 0) {
                        first_max = mx;
                        first_min = *std::min_element(p, p + 2552);
                    }
                }
                levels[c] = variant == Exposure::PowerUp ? first_max : sum / 8;
                minimum[c] = first_min;
                // A channel that has once landed in the window keeps its setting, though its level
                // is still measured in later passes while the others catch up.
                if (!done[c]) done[c] = SearchStep(off[c], prev[c], levels[c]);
            }
            // Written before the exit test; a channel that has just converged has an unchanged
            // off, so the registers end up with the values that were measured.
            Windows(off, gray);
            if (passes < 15 && done[0] && done[1] && done[2]) {
                ok = true;
                break;
            }
        }
        if (!ok) return false;  // the driver would accept a floor here; we demand convergence
        // The darkest sample must reach 35 percent of the level: at level 247 the limit is 86, so
        // 86 passes and 85 fails.
        if (variant == Exposure::PowerUp)
            for (int c = 0; c < 3; ++c)
                if (minimum[c] < levels[c] * 35 / 100) return false;
        if (!gray) green_level = levels[1];
        h.WriteReg(0x45, r45);
        h.WriteReg(0x57, 0x1F);
        return true;
    }

    // The offset is sign and magnitude: 0x20 is the minus sign and the low five bits the size.
    // Adding 1 to 0x23 (-3) gives 0x22 (-2), and positive values stop at 31.
    static void OffsetAdd(uint8_t& o, int n) {
        int m = o & 0x1F;
        if (!(o & 0x20)) {
            o = static_cast<uint8_t>(std::min(31, m + n));
        } else if (m >= n) {
            // Reaching zero drops the sign bit, so 0x21 plus 1 becomes 0 and not a negative zero
            // of 0x20.
            o = static_cast<uint8_t>(m - n == 0 ? 0 : (0x20 | (m - n)));
        } else {
            // The sum crosses zero here, so the result is positive: 0x21 plus 3 gives 2.
            o = static_cast<uint8_t>(n - m);
        }
    }

    // One lamp-off line at 300 dpi, after draining the buffer.
    std::vector<uint8_t> DarkLine(int line) {
        h.Write(0x07, {0x20, 0x00});
        uint8_t c = h.ReadReg(0x01);
        // Drains all but one 2048-byte unit of what the count reports: a count of 5 reads 8192
        // bytes.
        if (c > 1) h.Read(0x00, (c - 1) * 2048u);
        // The count left after draining is the baseline. The loop below waits until the register
        // shows at least two more, for example 3 after a baseline of 1, before the line is read.
        uint8_t fill = h.ReadReg(0x01);
        Stop();
        h.WriteReg(0x07, 0x03);
        while (h.ReadReg(0x01) <= fill + 1) h.FastForward();
        std::vector<uint8_t> data = h.ReadImage(line);
        h.WriteReg(0x07, 0x00);
        return data;
    }

    // Finds the lowest offset whose darkest lamp-off sample is above 1, by successive
    // approximation. Pass 0 measures at offset zero to choose the sign, and passes 1 to 5 try the
    // magnitude bits 16, 8, 4, 2 and 1. If 6 is the first positive offset that works, 16 and 8 are
    // dropped, 4 is kept, 2 is dropped, and the last pass turns 5 into 6.
    uint8_t CalibrateOffset() {
        const int line = colour ? 3 * kPlane : kPlane;
        h.WriteReg(0x09, 0x1A);
        h.WriteReg(0x4E, static_cast<uint8_t>(((line >> 10) + 1) / 2 + 1));
        uint8_t off[3] = {0, 0, 0};
        bool lowering[3] = {false, false, false};
        IdentityGamma();
        // A gray line has one plane, and its search uses the channel 2 slot, the one returned at
        // the end.
        const int first = colour ? 0 : 2;
        for (int k = 0; k < 6; ++k) {
            const uint8_t b = static_cast<uint8_t>(0x20 >> k);
            for (int c = first; c < 3; ++c) {
                if (k > 0) off[c] |= b;
                h.WriteReg(static_cast<uint8_t>(0x38 + c), off[c]);
            }
            std::vector<uint8_t> data = DarkLine(line);
            EXPECT_EQ(data.size(), static_cast<size_t>(line));
            for (int c = first; c < 3; ++c) {
                const uint8_t* p = data.data() + (colour ? c * kPlane : 0);
                int m = *std::min_element(p, p + 2552);
                if (k == 0) {
                    if (m > 1) off[c] |= 0x20, lowering[c] = true;
                } else if (k < 5) {
                    // Going up, a bit is dropped if it already lifts the minimum above 1; going
                    // down, it is dropped if it pushes the minimum to 1 or below.
                    if ((!lowering[c] && m > 1) || (lowering[c] && m <= 1)) off[c] &= ~b;
                } else if (m <= 1) {
                    // The last bit must leave the minimum above 1. A lowering offset gives the bit
                    // back, with 0x20 normalised to 0, while a raising one needs one step more.
                    if (lowering[c]) {
                        off[c] &= ~b;
                        if (off[c] == 0x20) off[c] = 0;
                    } else {
                        OffsetAdd(off[c], 1);
                    }
                }
            }
        }
        // The channel 2 result is applied to all three channels, in colour as well.
        for (int c = 0; c < 3; ++c) h.WriteReg(static_cast<uint8_t>(0x38 + c), off[2]);
        return off[2];
    }

    // The power-up light calibration and strip location; returns false on failure.
    bool LightAndStrip(int levels[3], int minimum[3]) {
        h.LoadPowerUpTable();
        h.WriteReg(0x70, 0x73);
        IdentityGamma();
        SlowPeriod();
        if (!h.FindHome()) return false;
        h.Write16(0x22, 75);
        h.Write16(0x24, 5179);
        SlowPeriod();
        MoveCarriage(180);
        h.WriteReg(0x4E, 0x80);
        // This has to come before the strip search, which takes its brightness threshold from the
        // green_level set here.
        if (!CalibrateExposure(Exposure::PowerUp, levels, minimum)) return false;
        ReturnHome();
        h.Write16(0x46, 0x03E3);
        h.Write16(0x4A, 0);
        h.WriteReg(0x4E, 0x8C);
        h.WriteReg(0x4F, 0x01);
        SlowPeriod();
        if (!h.FindHome()) return false;
        h.WriteReg(0x4E, 188);
        h.WriteReg(0x57, 0x1F);
        Stop();
        h.WriteReg(0x07, 0x03);
        std::vector<uint8_t> lines = h.ReadImage(50 * 3 * kPlane);
        h.WriteReg(0x07, 0x00);
        h.WriteReg(0x07, 0x02);
        if (!h.WaitIdle() || lines.size() != 50u * 3 * kPlane) return false;
        // A green level of 248 gives 248 * 224 / 255 = 217, and 63 percent of that is 136. The
        // first line whose brightest green sample reaches it marks the strip.
        const int t = (green_level * 224 / 255) * 63 / 100;
        for (int i = 0; i < 50; ++i) {
            const uint8_t* g = lines.data() + i * 3 * kPlane + kPlane;
            if (*std::max_element(g, g + 2552) >= t) {
                strip_offset = 4 * i;
                h.WriteReg(0x4E, 0x8C);
                return true;
            }
        }
        return false;
    }
};

// Decodes big-endian pairs, so 0x12, 0x34 becomes 0x1234. There is no bounds check: the caller
// must supply 2 * count bytes from offset.
std::vector<uint16_t> Words(const std::vector<uint8_t>& data, size_t offset, int count) {
    std::vector<uint16_t> w(count);
    for (int i = 0; i < count; ++i)
        w[i] = static_cast<uint16_t>(data[offset + 2 * i] << 8 | data[offset + 2 * i + 1]);
    return w;
}

TEST(PowerUpCalibration, ConvergesPassesTheEvennessTestAndFindsTheStrip) {
    SimHost h;
    Calibrator cal{h};
    int levels[3], minimum[3];
    ASSERT_TRUE(cal.LightAndStrip(levels, minimum));
    for (int c = 0; c < 3; ++c) {
        EXPECT_GE(levels[c], 245);
        EXPECT_LE(levels[c], 250);
        EXPECT_GE(minimum[c], levels[c] * 35 / 100) << "evenness, channel " << c;
    }
    EXPECT_LE(cal.passes, 14);
    EXPECT_EQ(cal.strip_offset, 120);
}

struct Setting {
    const char* name;
    int resolution;
    bool colour;
    uint8_t divider;
};

class CalibrationPass : public ::testing::TestWithParam<Setting> {};

// Runs the whole chain for one setting: power-up calibration, offset, dark table, exposure, white
// gains, then a corrected scan compared with the model's own rendering. Each stage depends on the
// registers or tables left by the one before, so the order matters.
TEST_P(CalibrationPass, ConvergesAndTheCorrectedScanReproducesTheChart) {
    const Setting& s = GetParam();
    SimHost h;
    h.scanner.LoadTestChart();
    Calibrator cal{h};
    int levels[3], minimum[3];
    ASSERT_TRUE(cal.LightAndStrip(levels, minimum));
    // Set after the power-up step, which reads three planes for every setting; CalibrateOffset is
    // what uses it.
    cal.colour = s.colour;
    const int R = s.resolution;
    // Samples per line: 2552 at 300 dpi and 5104 at 600.
    const int P = R * 5104 / 600;
    const int planes = s.colour ? 3 : 1;
    const uint8_t res_code = R == 600 ? 0x00 : 0x02;
    const uint8_t gain = R >= 600 ? 0x01 : 0x06;
    const uint16_t step = R == 600 ? 0x07C6 : 0x03E3;

    // Homing and the lamp-off set-up.
    cal.SlowPeriod();
    ASSERT_TRUE(h.FindHome());
    const uint8_t r45 = h.ReadReg(0x45);
    h.WriteReg(0x45, r45 & ~0x10);
    h.WriteReg(0x08, s.divider);
    h.WriteReg(0x09, static_cast<uint8_t>(res_code | 0x18));
    h.Write16(0x1E, 75);
    h.Write16(0x20, 5306);
    h.Write16(0x22, 75);
    h.Write16(0x24, 5179);
    h.WriteReg(0x26, s.colour ? 0x15 : 0x14);
    h.WriteReg(0x29, s.colour ? 0x02 : 0x03);
    for (int c = 0; c < 3; ++c) {
        // These values stay in force through the offset and dark measurements, until Windows
        // replaces them at the start of the exposure search.
        h.Write16(static_cast<uint8_t>(0x2C + 4 * c), 0x3FFF);
        h.Write16(static_cast<uint8_t>(0x2E + 4 * c), 0x0001);
        h.WriteReg(static_cast<uint8_t>(0x38 + c), 0);
        h.WriteReg(static_cast<uint8_t>(0x3B + c), gain);
    }
    h.WriteReg(0x42, 0x20);
    h.Write16(0x46, step);
    h.Write16(0x48, 0);
    h.Write16(0x4A, 0);

    // Offset: the darkest lamp-off sample lands at 2.
    const uint8_t offset = cal.CalibrateOffset();
    {
        std::vector<uint8_t> dark = cal.DarkLine(planes * kPlane);
        int m = 255;
        for (int c = 0; c < planes; ++c)
            m = std::min<int>(
                m, *std::min_element(dark.begin() + c * kPlane, dark.begin() + c * kPlane + 2552));
        EXPECT_EQ(m, 2) << "offset 0x" << std::hex << int(offset);
    }

    // Dark shading: 32 lamp-off lines, 16 bit, trimmed column mean, minus 185.
    const int line16 = planes * (2 * P + 2);
    // k is one less than the number of L-byte lines that fit in 327680, and m is their size in
    // started kilobytes. For gray at 300 dpi, L = 5104 gives k = 63, m = 315 and a limit of 159.
    auto limit = [&](int L) {
        int k = 327680 / L - 1;
        int m = (L * k / 1024 + 1) & 0xFFFF;
        return static_cast<uint8_t>(m / 2 + 2);
    };
    h.WriteReg(0x09, static_cast<uint8_t>(res_code | 0x38));
    h.WriteReg(0x4E, limit(planes * 2 * P));
    cal.Stop();
    h.WriteReg(0x07, 0x03);
    std::vector<uint8_t> dark = h.ReadImage(32 * line16);
    h.WriteReg(0x07, 0x00);
    ASSERT_EQ(dark.size(), 32u * line16);
    // One table built from this plane serves all channels; it is uploaded to each bank in use.
    const size_t dark_plane = s.colour ? (2 * P + 2) : 0;  // channel 1 in colour
    std::vector<uint8_t> dark_table(2 * P);
    for (int j = 0; j < P; ++j) {
        std::vector<int> col;
        for (int n = 0; n < 32; ++n) col.push_back(Words(dark, n * line16 + dark_plane, P)[0 + j]);
        std::sort(col.begin(), col.end());
        int sum = 0;
        // Of the 32 sorted values the two lowest and three highest are left out, which leaves 27
        // to average.
        for (int i = 2; i <= 28; ++i) sum += col[i];
        int v = sum / 27;
        // Clamps at zero and clears the low two bits: a mean of 200 gives 15, stored as 12.
        v = v <= 185 ? 0 : ((v - 185) & ~3);
        dark_table[2 * j] = static_cast<uint8_t>(v >> 8);
        dark_table[2 * j + 1] = static_cast<uint8_t>(v);
    }
    // Restored before the exposure search, because CalibrateExposure saves and restores this
    // register itself and would otherwise put the cleared bit back.
    h.WriteReg(0x45, r45);

    // Exposure on the strip.
    cal.MoveCarriage(static_cast<uint16_t>(cal.strip_offset + 48));
    ASSERT_TRUE(cal.CalibrateExposure(
        s.colour ? Calibrator::Exposure::Colour : Calibrator::Exposure::Gray, levels, minimum))
        << "exposure did not converge in 14 passes";
    EXPECT_LE(cal.passes, 14);

    // White shading: 16 lines over the strip with the dark table in force.
    const uint16_t move = static_cast<uint16_t>(2000 * 48 / ((s.divider + 2) * 16));
    h.WriteReg(0x09, static_cast<uint8_t>(res_code | 0x38));
    h.WriteReg(0x26, s.colour ? 0x15 : 0x14);
    h.WriteReg(0x29, s.colour ? 0x02 : 0x03);
    h.WriteReg(0x42, 0x24);
    h.Write16(0x46, s.colour ? 498 : move);
    h.Write16(0x48, move);
    // The table must be loaded before the white lines are read, so that the gains are computed
    // from dark-corrected samples. Gray uses bank 2 alone.
    for (int b = s.colour ? 0 : 2; b < 3; ++b)
        cal.UploadMemory(static_cast<uint8_t>(b), 0, dark_table);
    std::vector<uint8_t> white;
    for (int k = 0; k < 2; ++k) {
        cal.Stop();
        h.WriteReg(0x07, 0x03);
        std::vector<uint8_t> part = h.ReadImage(8 * line16);
        h.WriteReg(0x07, 0x00);
        ASSERT_EQ(part.size(), 8u * line16);
        white.insert(white.end(), part.begin(), part.end());
    }
    const double f[3] = {1.0, 0.98, 0.95};
    std::vector<std::vector<uint8_t>> gains(3, std::vector<uint8_t>(2 * P));
    for (int c = 0; c < planes; ++c) {
        for (int j = 0; j < P; ++j) {
            std::vector<int> col;
            for (int n = 0; n < 16; ++n)
                col.push_back(Words(white, n * line16 + c * (2 * P + 2), P)[j] >> 2);
            std::sort(col.begin(), col.end());
            int sum = 0;
            // Averages the brighter half of the 16 sorted samples, so dark outliers in a column do
            // not raise its gain.
            for (int i = 8; i < 16; ++i) sum += col[i];
            int v = sum / 8;
            ASSERT_GT(v, 0) << "no white signal at pixel " << j;
            // The gain is inversely proportional to the white level and capped to fit 16 bits. In
            // gray, with factor 0.98, a level of 10000 gives 30415.
            double g = std::min(65535.0, 16384.0 * f[s.colour ? c : 1] * 18943.0 / v);
            uint16_t w = static_cast<uint16_t>(g);
            gains[c][2 * j] = static_cast<uint8_t>(w >> 8);
            gains[c][2 * j + 1] = static_cast<uint8_t>(w);
        }
    }

    // A corrected 8-bit scan of the chart's patches and ramps.
    cal.ReturnHome();
    cal.SlowPeriod();
    ASSERT_TRUE(h.FindHome());
    for (int c = 0; c < planes; ++c) {
        const uint8_t bank = static_cast<uint8_t>(s.colour ? c : 2);
        cal.UploadMemory(bank, 0, dark_table);
        cal.UploadMemory(bank, 1, gains[c]);
    }
    cal.IdentityGamma();
    const int top = 400;  // the grey ramps and the first row of colour patches
    h.Write16(0x48, 285);
    // The distance counts two units per chart row, plus the strip offset: 248 + 800 + 120 = 1168
    // for an offset of 120.
    h.Write16(0x4A, static_cast<uint16_t>(248 + 2 * top + cal.strip_offset));
    h.WriteReg(0x07, 0x05);
    ASSERT_TRUE(h.WaitIdle());
    // The step grows with resolution and with the number of planes: 332 for gray at 300 dpi, 996
    // for colour at 300 and 1992 for colour at 600.
    const uint16_t scan_step = static_cast<uint16_t>(planes * 5312 * R / 4800);
    h.WriteReg(0x09, static_cast<uint8_t>(res_code | 0x18));
    h.WriteReg(0x42, 0x26);
    h.Write16(0x46, scan_step);
    h.Write16(0x48, scan_step);
    h.WriteReg(0x4E, 0);
    cal.Stop();
    h.WriteReg(0x07, 0x03);
    // These leading lines, 16 at 300 dpi and 32 at 600, are read but left out of the comparison,
    // so row 0 of the truth matches scan line skip.
    const int skip = R * 32 / 600;
    const int rows = 1200 * R / 600;
    const uint32_t line8 = static_cast<uint32_t>(planes * (P + 2));
    std::vector<uint8_t> scan = h.ReadImage((skip + rows) * line8);
    h.WriteReg(0x07, 0x00);
    ASSERT_EQ(scan.size(), static_cast<size_t>((skip + rows) * line8));
    // The rectangle is in 600-dpi units, so its 1200 rows become 600 at 300 dpi, as in rows.
    ktsim::Image truth = h.scanner.GroundTruth(
        {0, top, 5104, 1200}, s.colour ? ktsim::ScanMode::Color : ktsim::ScanMode::Gray, R, R);
    ASSERT_EQ(truth.width, P);
    ASSERT_EQ(truth.height, rows);
    double sum = 0;
    int worst = 0;
    long within2 = 0, count = 0;
    for (int y = 0; y < rows; ++y)
        for (int c = 0; c < planes; ++c) {
            const uint8_t* line = scan.data() + (skip + y) * line8 + c * (P + 2);
            for (int x = 0; x < P; ++x) {
                int e = std::abs(line[x] - truth.At(x, y, c));
                sum += e;
                worst = std::max(worst, e);
                within2 += e <= 2;
                ++count;
            }
        }
    EXPECT_LT(sum / count, 0.6) << "mean tone error";
    // The three limits catch different errors: an overall tone shift, too many deviating samples,
    // and a single bad one. Gray at 300 dpi compares 1531200 samples, of which at most 1531 may be
    // off by more than 2.
    EXPECT_GT(static_cast<double>(within2) / count, 0.999) << "share within 2 levels";
    EXPECT_LE(worst, 4);
}

// The name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(CalibrationList, CalibrationPass,
                         ::testing::Values(Setting{"gray300div22", 300, false, 22},
                                           Setting{"colour300div10", 300, true, 10},
                                           Setting{"gray300div10", 300, false, 10},
                                           Setting{"colour300div6", 300, true, 6},
                                           Setting{"gray600div10", 600, false, 10},
                                           Setting{"colour600div10", 600, true, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
