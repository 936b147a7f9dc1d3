/*
 * Searches for the light window of each colour channel that brings the captured brightness into a
 * target band. Calibrate drives it: SetUp prepares the chip, then Search repeats capture,
 * measurement, one ExposureSearchStep per channel and a rewrite of the windows. An array of three
 * Channel records carries the state between these steps, and the windows are recorded only once
 * the search has succeeded. The capture control register is altered for the duration, so its value
 * is read before the first change and written back at the end.
 */
#include "calib/exposure_calibration.h"

#include <algorithm>
#include <array>

#include "calib/calib_state.h"
#include "control/capture.h"
#include "control/carriage.h"
#include "control/motor_level.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "setup/scan_plan.h"

namespace kt {
namespace {

// Colour and PowerUp search all three channels, Gray only green. PowerUp also judges a single line
// and demands even light across it.
enum class Variant { Colour, Gray, PowerUp };

// Buffer size, bytes read and the divisor of the mean all rest on this count, so they change
// together.
constexpr uint32_t kLinesPerCapture = 8;
constexpr uint8_t kLightsNone = 0x00;
constexpr uint8_t kLightsColour = 0x02;
constexpr uint8_t kLightsGreen = 0x03;
constexpr uint8_t kGreen = 1;
constexpr size_t kWindowRegisters = 12;  // 0x2C..0x37

// The last two window ends tried and the latest measurement. minimum is filled in for PowerUp only
// and stays 0 otherwise.
struct Channel {
    uint16_t off = kExposureInitialOff;
    uint16_t previous = kExposureInitialPrevious;
    bool searched = false;
    bool converged = false;
    uint8_t level = 0;
    uint8_t minimum = 0;
};

// The 12 window bytes: on time, off time, high bytes first; unsearched channels stay dark.
std::array<uint8_t, kWindowRegisters> WindowBytes(const std::array<Channel, 3>& ch) {
    std::array<uint8_t, kWindowRegisters> w{};
    for (size_t c = 0; c < 3; ++c) {
        if (!ch[c].searched) continue;
        // Each channel owns four consecutive bytes, so green (c = 1) fills w[4] to w[7]. An off
        // time of 0x0123 is stored as 0x01, 0x23.
        w[4 * c + 0] = kExposureOnTime >> 8;
        w[4 * c + 1] = kExposureOnTime & 0xFF;
        w[4 * c + 2] = static_cast<uint8_t>(ch[c].off >> 8);
        w[4 * c + 3] = static_cast<uint8_t>(ch[c].off);
    }
    return w;
}

// Stops at the first failed write, which can leave new and old windows mixed in the chip;
// Calibrate then switches the lights off.
Result WriteWindows(const std::array<Channel, 3>& ch) {
    const auto w = WindowBytes(ch);
    for (size_t i = 0; i < w.size(); ++i)
        if (Result r = WriteReg(static_cast<uint8_t>(reg::LightWindowBase + i), w[i])) return r;
    return Ok;
}

void Measure(Variant variant, const uint8_t* buffer, uint32_t line_bytes,
             std::array<Channel, 3>& ch) {
    for (size_t c = 0; c < 3; ++c) {
        if (!ch[c].searched) continue;
        // A colour line holds its three planes one after another; a gray line has just one, so
        // green is read from offset 0 there.
        const size_t plane = variant == Variant::Gray ? 0 : c * kCalibrationPlaneBytes;
        if (variant == Variant::PowerUp) {
            // Only the first line is judged; the other seven are captured but not used.
            const uint8_t* s = buffer + plane;
            const auto [lo, hi] = std::minmax_element(s, s + kCalibrationSamples);
            ch[c].level = *hi;
            ch[c].minimum = *lo;
            continue;
        }
        uint32_t sum = 0;
        for (uint32_t line = 0; line < kLinesPerCapture; ++line) {
            const uint8_t* s = buffer + line * line_bytes + plane;
            sum += *std::max_element(s, s + kCalibrationSamples);
        }
        // Mean of the line maxima, rounded down: seven lines peaking at 200 and one at 207 sum to
        // 1607 and give 200.
        ch[c].level = static_cast<uint8_t>(sum / kLinesPerCapture);
    }
}

Result SetUp(Variant variant, uint32_t line_bytes, uint8_t& kept45, bool& have45,
             const std::array<Channel, 3>& ch) {
    if (Result r = WriteReg(reg::MotorLevel, kRestingMotorLevel)) return r;
    if (Result r = ReadReg(reg::CaptureControl, kept45)) return r;
    // What goes back afterwards is the value for captures that move: a failed calibration
    // leaves bit 4 cleared, and keeping that would carry it into every later capture.
    kept45 |= bits::CaptureMotor;
    // Set before the bit is cleared, so that a failure in any later write still lets Calibrate put
    // the register back.
    have45 = true;
    if (Result r =
            WriteReg(reg::CaptureControl, kept45 & static_cast<uint8_t>(~bits::CaptureMotor)))
        return r;
    if (Result r = WriteReg(reg::LightSelect, kLightsNone)) return r;
    // Line size in whole units of 1024 bytes: a line of 10240 bytes would give u = 10, hence a
    // limit of 1 with large blocks and 6 otherwise.
    const uint32_t u = line_bytes >> 10;
    const bool large = ShadowOf(reg::PixelProcessing) & bits::LargeImageBlock;
    if (Result r = WriteReg(reg::BufferLimit, static_cast<uint8_t>(large ? u / 8 : u / 2 + 1)))
        return r;
    if (Result r = WriteReg(reg::ScanMode, ScanModeValue(300, 8))) return r;
    // Gray carries on when this write or the next one fails; the other variants give up.
    Result r42 = WriteReg(reg::PixelProcessing, 0x20);
    if (r42 && variant != Variant::Gray) return r42;
    Result r26 = WriteReg(reg::ChannelMode, 0x15);
    if (r26 && variant != Variant::Gray) return r26;
    if (Result r = LoadIdentityGamma()) return r;
    if (Result r = WriteWindows(ch)) return r;
    // The lights come on last, once the windows they follow are loaded.
    return WriteReg(reg::LightSelect, variant == Variant::Gray ? kLightsGreen : kLightsColour);
}

Result Capture(Variant variant, uint8_t* buffer, uint32_t bytes) {
    if (variant == Variant::Gray) platform::SleepMs(50);
    if (Result r = StopOperation()) return r;
    if (variant != Variant::Gray)
        if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    if (Result r = WriteReg(reg::Command, cmd::Capture)) return r;
    // A failed read returns without the closing Stop, so the capture may still be running;
    // SettleRunningOperation in InitializeScanner ends such a leftover.
    if (Result r = ReadImageData(buffer, bytes)) return r;
    return WriteReg(reg::Command, cmd::Stop);
}

// The search proper; returns with the windows of the last pass in the chip.
Result Search(Variant variant, uint8_t* buffer, uint32_t line_bytes, std::array<Channel, 3>& ch) {
    const uint8_t floor = variant == Variant::Colour ? kColourExposureFloor : kOtherExposureFloor;
    for (int pass = 1;; ++pass) {
        if (Result r = Capture(variant, buffer, kLinesPerCapture * line_bytes)) return r;
        Measure(variant, buffer, line_bytes, ch);
        for (Channel& c : ch)
            if (c.searched && !c.converged)
                c.converged = ExposureSearchStep(c.off, c.previous, c.level);
        // Written after the step, so the next capture measures the new windows. A converged
        // channel keeps its window but is still measured again on each pass.
        if (Result r = WriteWindows(ch)) return r;
        if (pass < kExposurePassLimit) {
            if (std::all_of(ch.begin(), ch.end(),
                            [](const Channel& c) { return !c.searched || c.converged; }))
                return Ok;
            continue;
        }
        // Out of passes: a window short of the band is still usable when it is bright enough.
        const bool bright = std::all_of(ch.begin(), ch.end(), [floor](const Channel& c) {
            return !c.searched || c.level >= floor;
        });
        // On the last pass only the floor counts, and it is tested against the capture made before
        // the final step.
        return bright ? Ok : ErrExposureCalibration;
    }
}

Result Calibrate(Variant variant) {
    const uint32_t line_bytes =
        variant == Variant::Gray ? kSingleCalibrationLineBytes : kColourCalibrationLineBytes;
    // Allocated before any register is touched, so running out of memory leaves the chip as it
    // was.
    platform::Buffer buffer = platform::AllocateArray<uint8_t>(kLinesPerCapture * line_bytes);
    if (!buffer) return ErrNoMemory;

    std::array<Channel, 3> ch{};
    for (size_t c = 0; c < 3; ++c) ch[c].searched = variant != Variant::Gray || c == kGreen;

    uint8_t kept45 = 0;
    bool have45 = false;
    Result r = SetUp(variant, line_bytes, kept45, have45, ch);
    if (r == Ok) r = Search(variant, buffer.get(), line_bytes, ch);
    if (r == Ok) {
        const auto w = WindowBytes(ch);
        for (size_t i = 0; i < w.size(); ++i)
            SetBothValues(static_cast<uint8_t>(reg::LightWindowBase + i), w[i]);
        if (variant == Variant::PowerUp)
            for (const Channel& c : ch)
                if (c.minimum < c.level * kEvennessPercent / 100) r = ErrExposureCalibration;
    }
    buffer.reset();
    // Results of the clean-up writes are dropped, so the caller sees the error that ended the
    // calibration.
    if (r != Ok) {
        (void)WriteReg(reg::LightSelect, kLightsNone);
        // Only the power-up calibration gives bit 4 of register 0x45 back on failure.
        if (variant == Variant::PowerUp && have45) (void)WriteReg(reg::CaptureControl, kept45);
        return r;
    }
    // Gray leaves the stored level alone, so the strip search keeps the one from the last colour
    // or power-up run.
    if (variant != Variant::Gray) LocalCalibration().GreenLevel = ch[kGreen].level;
    if (Result w = WriteReg(reg::CaptureControl, kept45)) return w;
    return WriteReg(reg::MotorLevel, kRestingMotorLevel);
}

}  // namespace

// Too dark moves off up, too bright moves it down: halfway to previous if that lies in the wanted
// direction, otherwise onward by half the last move. From off 1000 and previous 2000, a dark level
// gives 1500, a bright one then 1250, a dark one 1375. Once both values are equal off no longer
// moves, and only Search's pass limit ends the search.
bool ExposureSearchStep(uint16_t& off, uint16_t& previous, uint8_t level) {
    uint16_t next = off;
    if (level < kExposureBandLow) {
        next = previous >= off ? (off + previous) / 2 : off + (off - previous) / 2;
    } else if (level > kExposureBandHigh) {
        next = previous <= off ? (off + previous) / 2 : off - (previous - off) / 2;
    } else {
        // Both band edges count as inside, and off and previous stay untouched.
        return true;
    }
    previous = off;
    off = next;
    return false;
}

uint8_t GreenLevel() { return LocalCalibration().GreenLevel; }

Result CalibrateExposureColor() { return Calibrate(Variant::Colour); }
Result CalibrateExposureGray() { return Calibrate(Variant::Gray); }
Result CalibrateExposurePowerUp() { return Calibrate(Variant::PowerUp); }

// Every chip mode other than kChipColour gets the gray calibration.
Result CalibrateExposure(const ScanPlan& plan) {
    return plan.ChipMode == kChipColour ? CalibrateExposureColor() : CalibrateExposureGray();
}

}  // namespace kt
