#include "setup/program_scan.h"

#include <algorithm>

#include "control/control_state.h"
#include "control/device_preparation.h"
#include "control/motor_level.h"
#include "control/power_up.h"
#include "control/register_table.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "setup/capability_copy.h"
#include "setup/motor_timing.h"
#include "setup/scan_plan.h"

namespace kt {
namespace {

constexpr uint16_t kLinePeriodNormal = 5306;
constexpr uint16_t kLinePeriodSmallColour = 6074;  // colour at 75 dpi across
constexpr uint32_t kStartBase = 248;               // home to the top of the area, 1/1200 inch
constexpr uint32_t kNearTopLimit = 240;
constexpr uint32_t kMinColourLineBytes = 638;  // shorter chip lines are widened
constexpr uint32_t kMinSingleLineBytes = 1920;
constexpr uint32_t kMinFarEndBytes = 102400;   // least data of a near-far-end scan
constexpr uint8_t kScanFlagProgrammed = 0x04;  // register 0x58 bit 2

void SetScanValue16(uint8_t high, uint16_t v) {
    SetScanValue(high, static_cast<uint8_t>(v >> 8));
    SetScanValue(static_cast<uint8_t>(high + 1), static_cast<uint8_t>(v & 0xFF));
}

uint8_t ResolutionCode(uint16_t x) {
    switch (x) {
        case 75:
            return 6;
        case 150:
            return 4;
        case 300:
            return 2;
        default:
            return 0;
    }
}

uint16_t ChipLineBytesFor(uint32_t w, uint32_t xres, uint32_t d) {
    return static_cast<uint16_t>(((w * xres / 600) * d) / 8 + kChipLineExtraBytes);
}

Result PrepareDevice() {
    if (Result r = RestoreTimingRegisters()) return r;
    uint8_t fresh = 0;
    if (Result r = ChipNeedsInit(fresh)) return r;
    if (fresh) {
        if (Result r = PowerUpSequence()) return r;
        if (Result r = MarkChipInitialized()) return r;
    } else if (Result r = EnsureHome()) {
        return r;
    }
    uint8_t v = 0;
    if (Result r = ReadReg(reg::ScanFlags, v)) return r;
    if (Result r = WriteReg(reg::ScanFlags, static_cast<uint8_t>(v | kScanFlagProgrammed)))
        return r;
    InfoShared& info = SharedCapabilityCopy();
    if (!info.CapabilityCopyValid) GetScannerAbilityEx(&info.CapabilityCopy);  // cannot fail
    return Ok;
}

}  // namespace

Result ProgramScan(ScanParameter& record) {
    const ControlScanState& control = SharedControl();
    // Before any power-up reset of this section the register set is not even listed and the
    // sensor start is unknown: give the scan state its power-up contents first, so the bank
    // written at the scan start is a whole one. The request flags the caller has just derived
    // from the host's record live in the same block and are kept across that reset.
    if (RegisterSetEntries().empty()) {
        const ScanRequest request = SharedSetup().request;
        ResetScanState();
        SharedSetup().request = request;
    }
    if (Result r = PrepareDevice()) return r;

    ScanPlan& plan = SharedSetup().plan;
    ScanRequest& request = SharedSetup().request;
    ScanSetupProcess& local = LocalSetup();
    const RegisterTable& table = CurrentRegisterTable();
    const bool line_art = request.LineArt != 0;
    const bool resample = request.ResampleVertical != 0;
    const uint32_t xres = record.XResolution, yres = record.YResolution;
    const uint32_t step = 600 / xres;
    uint32_t L = record.Left, T = record.Top, W = record.Width, H = record.Height;

    // Width rounding.
    plan.WidthAdjust = kWidthAdjustNone;
    if (xres == 75) W = line_art ? W / 64 * 64 : W / 8 * 8;
    if (record.Mode == kModeLineArt) W = ((W / step) / 8) * 8 * step;
    uint32_t ppl = W * xres / 600;
    if (line_art) ppl = ppl / 8 * 8;
    record.PixelsPerLine = static_cast<uint16_t>(ppl);
    record.LineCount = static_cast<uint16_t>(H * yres / 600);
    plan.ReportedLineBytes = line_art ? ppl / 8 : ppl;
    plan.ReportedLines = record.LineCount;
    // The requested window, for the crop of a widened window.
    const uint32_t request_left = L, request_width = W;

    // The chip needs an even pixel count: one more pixel at the right end, or at the left
    // when the right end is at the edge of the bed.
    if (ppl % 2 != 0) {
        if (step >= 2) W = W / step * step;
        if (L + W + step > kAreaWidth) {
            L = L < step ? 0 : L - step;
            W += step;
            plan.WidthAdjust = kWidthAdjustLeft;
        } else {
            W = std::min<uint32_t>(W + step, kAreaWidth);
            plan.WidthAdjust = kWidthAdjustRight;
        }
    }

    plan.ChipLeft = static_cast<uint16_t>(L);
    plan.Widened = 0;
    plan.WindowOffset = plan.WindowPixels = plan.WindowBytes = 0;
    local.WindowChipOffset = 0;
    plan.TailWait = 0;
    plan.ChipMode = record.Mode;
    plan.AltMotor = (record.Flags & kFlagsAltMotor) == kFlagsAltMotor;
    plan.HostXResolution = record.XResolution;
    plan.HostYResolution = record.YResolution;
    if (xres == 75 && yres == 75 && !resample) plan.AltMotor = 1;

    // Sample depth and what the chip scans.
    plan.LineConversion = 0;
    plan.NearFarEnd = T + H >= kAreaLength - kFarEndMargin;
    uint32_t d = record.BitDepth;
    if (line_art && xres != 75) {
        d = 8;  // line art above 75 dpi is scanned as gray and packed by the driver
        plan.ChipMode = kChipSingle;
        plan.LineConversion = kLineConversionPack;
    }
    const bool colour = plan.ChipMode == kChipColour;
    if (colour) d = 8;

    // Resolutions.
    plan.ChipXResolution = record.XResolution;
    const uint32_t cxres = plan.ChipXResolution;
    SetScanValue(reg::ScanMode,
                 static_cast<uint8_t>(ResolutionCode(record.XResolution) + (d != 1 ? 0x18 : 0)));
    plan.ChipYResolution = static_cast<uint16_t>(resample && yres <= 600 ? 600 : yres);
    const uint32_t cyres = plan.ChipYResolution;

    // Counts.
    uint32_t skip = cyres * 32 / 600;
    plan.ChipLineBytes = ChipLineBytesFor(W, cxres, d);
    uint32_t lines = H * cyres / 600;

    // Start position.
    uint32_t start = kStartBase + 2 * T + control.ScanOriginOffset;
    if (2 * T < kNearTopLimit) local.NearTopStart = 1;
    SetScanValue(reg::MoveDistanceHigh, 0);
    SetScanValue(reg::MoveDistanceLow, 0);
    if (colour) {
        lines *= 3;
        skip *= 3;
    }
    lines += skip;
    plan.ChipTotalBytes = plan.ChipLineBytes * lines;

    // Minimum line length and the minimum data of a scan ending near the far end.
    const bool is_short = colour ? plan.ChipLineBytes < kMinColourLineBytes
                                 : plan.ChipLineBytes < kMinSingleLineBytes;
    if (plan.NearFarEnd || is_short) {
        if (is_short && W != kAreaWidth) {
            plan.Widened = 1;
            plan.WindowPixels = static_cast<uint16_t>(request_width * xres / 600);
            W = std::min<uint32_t>((colour ? 432000 : 1152000) / cxres, kAreaWidth);
            plan.WidthAdjust = kWidthAdjustNone;  // the crop drops any extra pixel
            L = request_left + request_width <= W ? 0 : request_left + request_width - W;
            // The chip's window starts on a whole pixel; the crop offset counts from there.
            L -= L % (600 / cxres);
            const uint32_t o = request_left - L;
            local.WindowChipOffset = static_cast<uint16_t>(cxres * o / 600);
            plan.WindowOffset = static_cast<uint16_t>(xres * o / 600);
            plan.WindowBytes = static_cast<uint16_t>((ppl * d) / 8 * (colour ? 3 : 1));
            ppl = xres * W / 600;
            record.PixelsPerLine = static_cast<uint16_t>(ppl);
            plan.ChipLineBytes = ChipLineBytesFor(W, cxres, d);
            plan.ChipTotalBytes = plan.ChipLineBytes * lines;
        }
        if (plan.NearFarEnd && plan.ChipTotalBytes < kMinFarEndBytes) {
            uint32_t n = (kMinFarEndBytes - plan.ChipTotalBytes) / plan.ChipLineBytes + 1;
            if (colour) n = (n + 2) / 3 * 3;
            skip += n;
            lines += n;
            plan.ChipTotalBytes = plan.ChipLineBytes * lines;
            // Start earlier by the extra lines (such a scan starts far from home).
            const uint32_t t = 1200 * (colour ? n / 3 : n) / cyres;
            start = start > t ? start - t : 0;
        }
        if (plan.ChipMode == kChipSingle && cxres == 150)
            plan.TailWait = 3000;
        else if (colour && cyres == 1200)
            plan.TailWait = 5000;
        else if (colour && cxres == 600)
            plan.TailWait = 3000;
        else
            plan.TailWait = 2000;
    }
    plan.SkipLines = static_cast<uint16_t>(skip);
    plan.ChipLines = lines;
    plan.StartDistance = static_cast<uint16_t>(start);

    // Line timing; the calibration captures use the same line period.
    SetScanValue(reg::SensorStartHigh, table[reg::SensorStartHigh]);
    SetScanValue(reg::SensorStartLow, table[reg::SensorStartLow]);
    const uint16_t line_period =
        colour && xres == 75 && !resample ? kLinePeriodSmallColour : kLinePeriodNormal;
    for (uint8_t r : {reg::LinePeriodHigh, reg::LinePeriodLow}) {
        const uint8_t v =
            static_cast<uint8_t>(r == reg::LinePeriodHigh ? line_period >> 8 : line_period & 0xFF);
        SetBothValues(r, v);
        ShadowOf(r) = v;
    }

    // Horizontal window in sensor pixels.
    L -= L % (600 / cxres);
    const uint32_t window_start = control.SensorStartPixel + L;
    SetScanValue16(reg::WindowStartHigh, static_cast<uint16_t>(window_start));
    SetScanValue16(reg::WindowEndHigh, static_cast<uint16_t>(window_start + W));

    // Channels: the chip gets register 0x26 now, for the timing model too.
    const uint8_t channel_mode = colour ? 0x15 : 0x14;
    if (Result r = WriteReg(reg::ChannelMode, channel_mode)) return r;
    SetScanValue(reg::ChannelMode, channel_mode);
    plan.SingleChannelIndex = 2;
    SetScanValue(reg::LightSelect, colour ? 2 : 3);

    // Light windows and front end (the calibration record replaces them at the scan start).
    for (uint8_t r = reg::LightWindowBase; r < reg::LightWindowBase + 12; ++r) {
        const bool lit = colour || (r >= 0x30 && r <= 0x33);    // single channel: channel 1 only
        constexpr uint8_t kDark[4] = {0x3F, 0xFF, 0x00, 0x00};  // on 0x3FFF, off 0: no light
        SetScanValue(r, lit ? table[r] : kDark[(r - reg::LightWindowBase) % 4]);
    }
    for (uint8_t c = 0; c < 3; ++c) {
        SetScanValue(static_cast<uint8_t>(reg::FrontEndOffsetBase + c), 0);
        const uint8_t gain = IsVariantA() ? (xres == 600 ? 1 : 6) : 0x34;
        SetScanValue(static_cast<uint8_t>(reg::FrontEndGainBase + c), gain);
    }
    SetScanValue(reg::PixelProcessing, 0x20);

    // Chip buffer limit.
    uint32_t A = kSmallScanBuffer, B = kSmallScanBuffer;
    if (UsesLargeScanBuffer(plan.ChipTotalBytes, plan.ChipXResolution)) {
        A = kLargeScanBuffer;
        B = A - 3u * plan.ChipLineBytes;
    }
    uint32_t k = B / 1024 - 1;
    if (plan.ChipTotalBytes < (k - 1) * 1024)
        k = std::max<uint32_t>(plan.ChipTotalBytes / 1024 + 1, 3);
    k = (ShadowOf(reg::PixelProcessing) & bits::LargeImageBlock) ? k / 8 : k / 2;
    if (k <= 2) k = 3;
    SetScanValue(reg::BufferLimit, static_cast<uint8_t>(k));
    SetScanValue(reg::ScanEnable, 1);
    const uint8_t motor_setting = plan.AltMotor ? 0x20 : 0x3F;
    SetScanValue(reg::MotorSetting, motor_setting);
    ShadowOf(reg::ChannelMode) = channel_mode;
    ShadowOf(reg::MotorSetting) = motor_setting;

    // Motor timing from the shadow just prepared.
    const MotorTimingResult timing = MotorTiming(plan.ChipYResolution);
    SetScanValue16(reg::StepPeriodHigh, timing.stepPeriod);
    SetScanValue16(reg::MovePeriodHigh, timing.stepPeriod);
    SetScanValue16(reg::PhaseHigh, timing.phase);

    // Sensor clock; the calibration cache keys its records by it.
    uint8_t clock;
    if (colour)
        clock = cxres >= 150 && cxres <= 300 && !resample ? 6 : 10;
    else
        clock = cxres >= 300 ? 10 : cxres == 150 ? 22 : 10;
    SetScanValue(reg::MoveDivider, clock);

    SetScanValue(
        reg::MotorLevel,
        plan.AltMotor ? 0x33 : MotorLevel(MotorLevelKey(record.Mode, plan.ChipYResolution)));

    plan.BytesToRead = plan.ChipTotalBytes;
    plan.PlanLineBytes = static_cast<uint16_t>((ppl * d) / 8 * (colour ? 3 : 1));
    plan.PlanLines = record.LineCount;
    plan.RingBudget = kDefaultRingBudget;
    plan.ConvertedLines = 0;
    plan.InvertTones = record.Invert != 0;
    request.HostBlockSize = 0;
    return Ok;
}

}  // namespace kt
