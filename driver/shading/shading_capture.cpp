/*
 * Measures the sensor's dark and white calibration lines and reduces each set of lines to one
 * averaged line for the shading store steps. Both passes work out the line geometry, load the
 * calibration registers, read raw lines from the chip, average them column by column in memory and
 * hand over the result in the caller's `line`. The dark pass has to come first, because the white
 * pass uploads the dark table to the chip before it captures. The two small calculations at the
 * end supply the buffer limit of both passes and the motor level of the white one.
 */
#include "shading/shading_capture.h"

#include <cstring>

#include "control/capture.h"
#include "control/carriage.h"
#include "control/control_state.h"
#include "control/lamps.h"
#include "control/motor_level.h"
#include "link/chip_memory.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "setup/motor_timing.h"
#include "setup/scan_plan.h"
#include "shading/cache_layout.h"
#include "shading/shading_state.h"
#include "shading/shading_tables.h"

namespace kt {
namespace {

constexpr uint8_t kFastLevel = 0x33;
constexpr uint16_t kWhiteStepResolution = 150;  // colour white pass: the 150-lpi step period

enum class Pass { Dark, White };

// Sizes derived once per pass, so that the capture length, the averaging and the store step agree
// on them.
struct Geometry {
    bool colour;
    uint16_t resolution;  // the calibration resolution R
    uint32_t p;           // calibration pixels per channel
    uint32_t width;       // samples per line, the extra pixel of each plane included
    uint32_t line_bytes;  // 2 x width
};

// At 300 dpi in colour p is 2552, width is 3 x 2553 = 7659 samples and line_bytes is 15318; with
// one channel they are 2552, 2553 and 5106. A resolution of 0 gives p = 0, which both capture
// functions refuse.
Geometry CalibrationGeometry(const ScanPlan& plan, const ShadingProcess& s) {
    Geometry g{};
    g.colour = plan.ChipMode == kChipColour;
    g.resolution = s.CalibrationResolution;
    g.p = cache::CalibrationPixels(g.resolution);
    g.width = (g.colour ? 3 : 1) * (g.p + 1);
    g.line_bytes = 2 * g.width;
    return g;
}

// The step period of the white capture: the slow move period in single-channel mode, the
// motor timing's 150-lpi period otherwise.
uint16_t WhiteStepPeriod(const ScanPlan& plan, uint8_t clock) {
    // Every mode other than kChipSingle takes the 150-lpi period, not colour alone. The result
    // goes both into the step period registers and into the motor level choice, so the two stay
    // matched.
    if (plan.ChipMode == kChipSingle) return MovePeriod(0, clock);
    return MotorTiming(kWhiteStepResolution).stepPeriod;
}

// Sets the calibration values one by one and loads them with the last call, whose result is the
// only one reported. `step_period` counts in the white pass only; the dark pass keeps the scan's
// own step period and a move period of 0.
Result WriteCalibrationValues(Pass pass, const Geometry& g, uint16_t start, uint16_t step_period) {
    const uint8_t clock = ScanValueOf(reg::MoveDivider);
    SetCalibrationValue(reg::MoveDivider, clock);
    SetCalibrationValue(reg::ScanMode, ScanModeValue(g.resolution, 16));
    SetCalibrationValue(reg::SensorStartHigh, ScanValueOf(reg::SensorStartHigh));
    SetCalibrationValue(reg::SensorStartLow, ScanValueOf(reg::SensorStartLow));
    SetCalibrationPair(reg::WindowStartHigh, start);
    // The window spans the full kAreaWidth at either resolution; only the number of samples taken
    // from it changes with R.
    SetCalibrationPair(reg::WindowEndHigh, static_cast<uint16_t>(start + kAreaWidth));
    if (pass == Pass::Dark) {
        SetCalibrationValue(reg::PixelProcessing, 0x20);
        SetCalibrationValue(reg::StepPeriodHigh, ScanValueOf(reg::StepPeriodHigh));
        SetCalibrationValue(reg::StepPeriodLow, ScanValueOf(reg::StepPeriodLow));
        SetCalibrationPair(reg::MovePeriodHigh, 0);
    } else {
        SetCalibrationValue(reg::PixelProcessing, 0x24);
        SetCalibrationPair(reg::StepPeriodHigh, step_period);
        SetCalibrationPair(reg::MovePeriodHigh, MovePeriod(0, clock));
    }
    SetCalibrationPair(reg::MoveDistanceHigh, 0);
    const bool large = ShadowOf(reg::PixelProcessing) & bits::LargeImageBlock;
    // The limit is worked out without the extra pixel of each plane, 2 bytes apiece: 15318 - 6 =
    // 15312 bytes for 300 dpi colour.
    SetCalibrationValue(reg::BufferLimit,
                        ShadingBufferLimit(g.line_bytes - (g.colour ? 6 : 2), large));
    SetCalibrationValue(reg::ScanEnable, 1);
    SetCalibrationValue(reg::MotorSetting, 0);
    SetCalibrationPair(reg::PhaseHigh, 0);
    return LoadCalibrationValues();
}

// One capture of `lines` lines into `buffer`, started and stopped around the read.
Result CaptureLines(uint8_t* buffer, uint32_t bytes) {
    // `bytes` must be a whole number of lines, since the averaging steps later split the buffer by
    // line width.
    if (Result r = StopOperation()) return r;
    if (Result r = WriteReg(reg::Command, cmd::Capture)) return r;
    if (Result r = ReadImageData(buffer, bytes)) return r;
    return WriteReg(reg::Command, cmd::Stop);
}

// Copies the averaged first line (host order) of `lines` into `line`.
void TakeAveragedLine(const uint8_t* lines, const Geometry& g, std::span<uint16_t> line) {
    // Copies `width` samples unchecked; the capture functions have already refused a shorter
    // `line`.
    std::memcpy(line.data(), lines, size_t{g.width} * 2);
}

// Collects kWhiteShadingLines lines in `acc` from captures of `k` lines each, then averages them.
// `k` must divide kWhiteShadingLines, or `acc` would keep lines that no capture filled.
Result WhiteCaptures(ShadingProcess& s, const Geometry& g, uint16_t start, uint8_t clock,
                     uint16_t step_period, bool revision, uint32_t k, std::span<uint16_t> line) {
    if (Result r = WriteCalibrationValues(Pass::White, g, start, step_period)) return r;
    if (Result r = WriteReg(reg::MotorLevel, WhiteCaptureMotorLevel(clock, step_period))) return r;
    platform::Buffer acc =
        platform::AllocateArray<uint8_t>(size_t{kWhiteShadingLines} * g.line_bytes);
    if (!acc) return ErrNoMemory;
    platform::Buffer capture = platform::AllocateArray<uint8_t>(size_t{k} * g.line_bytes);
    if (!capture) return ErrNoMemory;

    // The dark table the dark pass left is in force while the white lines are captured.
    const uint16_t length = static_cast<uint16_t>(s.ShadingUploadLength);
    // Colour fills banks 0 to 2 with the same dark table; the other modes use bank 2 alone.
    for (uint8_t bank = g.colour ? 0 : 2; bank < 3; ++bank) {
        uint8_t kind = 0;
        if (Result r = WriteChannelMemory(bank, s.DarkTable.get(), length, kind)) return r;
    }
    platform::SleepMs(10);

    const uint32_t captures = kWhiteShadingLines / k;
    for (uint32_t n = 0; n < captures; ++n) {
        if (Result r = StopOperation()) return r;
        if (revision) {
            // For k = 16 this is 16 x 1200 / 150 + 48 = 176, written as high byte 0 and low byte
            // 176.
            const uint16_t v = static_cast<uint16_t>(k * 1200 / 150 + 48);
            if (Result r = WriteReg(reg::WhiteCaptureHigh, static_cast<uint8_t>(v >> 8))) return r;
            if (Result r = WriteReg(reg::WhiteCaptureLow, static_cast<uint8_t>(v))) return r;
            uint8_t flags = 0;
            if (Result r = ReadReg(reg::ScanFlags, flags)) return r;
            if (Result r =
                    WriteReg(reg::ScanFlags, flags & static_cast<uint8_t>(~bits::WhiteCapture)))
                return r;
            // Replaces the buffer limit that WriteCalibrationValues worked out, so this has to
            // follow that load.
            if (Result r = WriteReg(reg::BufferLimit, 100)) return r;
            if (Result r = WriteReg(reg::ScanEnable, 1)) return r;
            if (Result r = WriteReg(reg::MotorSetting, 0)) return r;
        }
        if (Result r = CaptureLines(capture.get(), k * g.line_bytes)) return r;
        // Capture n lands behind the earlier ones: with k = 8 at 300 dpi colour, the second starts
        // at byte 8 x 15318 = 122544.
        std::memcpy(acc.get() + size_t{n} * k * g.line_bytes, capture.get(),
                    size_t{k} * g.line_bytes);
        AwaitStopped(kStopSettleMs);  // the capture's stop
        if (n + 1 < captures)
            if (Result r = WriteReg(reg::MotorLevel, kRestingMotorLevel)) return r;
    }
    if (revision) {
        if (Result r = WriteReg(reg::WhiteCaptureHigh, 0)) return r;
        if (Result r = WriteReg(reg::WhiteCaptureLow, 0)) return r;
        uint8_t flags = 0;
        if (Result r = ReadReg(reg::ScanFlags, flags)) return r;
        if (Result r = WriteReg(reg::ScanFlags, flags)) return r;
    }
    if (Result r = WriteReg(reg::MotorLevel, kRestingMotorLevel)) return r;
    if (Result r = SetLampsIdle()) return r;
    // The mean is formed in place and left in the first line of `acc`, the only one copied out.
    UpperHalfColumnMean(acc.get(), kWhiteShadingLines, g.width);
    TakeAveragedLine(acc.get(), g, line);
    return StoreWhiteShading(s, g.colour, line, 2 * g.p * (g.colour ? 3 : 1));
}

}  // namespace

Result CaptureDarkShading(const ScanPlan& plan, const ControlScanState& control,
                          ShadingProcess& shading, std::span<uint16_t> line) {
    const Geometry g = CalibrationGeometry(plan, shading);
    // Checked before any register is touched; 300 dpi colour needs room for 7659 samples.
    if (g.p == 0 || line.size() < g.width) return ErrBadParameter;
    if (Result r = WriteCalibrationValues(Pass::Dark, g, control.SensorStartPixel, 0)) return r;
    const size_t bytes = size_t{kDarkShadingLines} * g.line_bytes;
    platform::Buffer acc = platform::AllocateArray<uint8_t>(bytes);
    if (!acc) return ErrNoMemory;
    platform::Buffer capture = platform::AllocateArray<uint8_t>(bytes);
    if (!capture) return ErrNoMemory;
    if (Result r = CaptureLines(capture.get(), static_cast<uint32_t>(bytes))) return r;
    std::memcpy(acc.get(), capture.get(), bytes);
    TrimmedColumnMean(acc.get(), kDarkShadingLines, g.width);
    TakeAveragedLine(acc.get(), g, line);
    // The stored length leaves out the extra pixels, 2 x 2552 x 3 = 15312 bytes for 300 dpi
    // colour, although `line` still holds them.
    return StoreDarkShading(shading, g.colour, line, 2 * g.p * (g.colour ? 3 : 1));
}

Result CaptureWhiteShading(const ScanSetupState& setup, const ControlScanState& control,
                           ShadingProcess& shading, std::span<uint16_t> line) {
    const Geometry g = CalibrationGeometry(setup.plan, shading);
    if (g.p == 0 || line.size() < g.width) return ErrBadParameter;
    // Chips with the revision flag take all 16 lines in one capture, others in two of 8.
    const bool revision = setup.ChipRevisionFlag != 0;
    const uint32_t k = revision ? kWhiteShadingLines : kWhiteShadingLines / 2;
    const uint8_t clock = ScanValueOf(reg::MoveDivider);
    const uint16_t step_period = WhiteStepPeriod(setup.plan, clock);
    // The result is kept rather than returned at once, so that the cleanup below can run and the
    // first error still reaches the caller.
    Result r =
        WhiteCaptures(shading, g, control.SensorStartPixel, clock, step_period, revision, k, line);
    if (r != Ok && revision) {
        // Leave the white capture mode even after a failure; these results cannot add to it.
        (void)WriteReg(reg::WhiteCaptureHigh, 0);
        (void)WriteReg(reg::WhiteCaptureLow, 0);
        uint8_t flags = 0;
        if (ReadReg(reg::ScanFlags, flags) == Ok) (void)WriteReg(reg::ScanFlags, flags);
        (void)WriteReg(reg::MotorLevel, kRestingMotorLevel);
    }
    return r;
}

// Example: 15312 bytes give k = 21 - 1 = 20 and m = 306240 / 1024 + 1 = 300, so the limit is 37
// with large blocks and 152 otherwise. The line must not exceed 327680 bytes, or the subtraction
// wraps below zero. Within that range m is at most 320, so the result fits its byte.
uint8_t ShadingBufferLimit(uint32_t line_bytes, bool large_blocks) {
    if (line_bytes == 0) return 0;
    const uint32_t k = 327680 / line_bytes - 1;
    const uint16_t m = static_cast<uint16_t>(line_bytes * k / 1024 + 1);
    return static_cast<uint8_t>(large_blocks ? m / 8 : m / 2 + 2);
}

uint8_t WhiteCaptureMotorLevel(uint8_t clock, uint16_t step_period) {
    // A zero step period would be an infinite data rate: the strong level.
    if (step_period == 0) return kFastLevel;
    // Integer steps: clock 10 gives 48000000 / 6 / 8 = 1000000, and a step period of 100 makes
    // that 10000, which is compared with the threshold. Clock 11 gives the same, as clock / 2
    // drops the low bit.
    uint32_t t = 48000000u / (clock / 2u + 1u) / 8u;
    t = static_cast<uint16_t>(t / step_period);
    return t > kRateLevelThreshold ? kFastLevel : kRestingMotorLevel;
}

}  // namespace kt
