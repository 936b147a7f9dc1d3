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
constexpr uint32_t kMinFarEndBytes = 102400;  // least data of a near-far-end scan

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

Result PrepareDevice(InfoShared& capability) {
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
    if (Result r = WriteReg(reg::ScanFlags, static_cast<uint8_t>(v | bits::ScanProgrammed)))
        return r;
    if (!capability.CapabilityCopyValid)
        GetScannerAbilityEx(&capability.CapabilityCopy);  // cannot fail
    return Ok;
}

// One scan's geometry while ProgramScan works it out: distances in 600-dpi pixels and lines
// (the start in 1/1200 inch), resolutions in dpi.
struct ScanGeometry {
    uint32_t xres = 0;  // host resolutions (the chip scans across at xres too)
    uint32_t yres = 0;
    uint32_t step = 0;  // sensor pixels per host pixel across: 600 / xres
    bool line_art = false;
    bool resample = false;  // mode 5: scanned at 600 lines per inch, reduced by the engine
    bool colour = false;    // the chip scans three channels
    uint32_t left = 0;      // the chip window: rounded, evened, widened as the steps go
    uint32_t width = 0;
    uint32_t top = 0;
    uint32_t height = 0;
    uint32_t request_left = 0;  // the host's window after the width rounding
    uint32_t request_width = 0;
    uint32_t pixels = 0;       // host pixels per line
    uint32_t depth = 0;        // bits per sample from the chip
    uint32_t chip_yres = 0;    // lines per inch the chip scans
    uint32_t skip = 0;         // chip lines dropped at the start (every channel line counted)
    uint32_t lines = 0;        // chip lines to read, the skipped ones included
    uint32_t start = 0;        // feed from home to the first scanned line, 1/1200 inch
    uint8_t channel_mode = 0;  // register 0x26
};

// Width rounding, the reported line size and an even pixel count for the chip: one more pixel
// at the right end, or at the left when the right end is at the edge of the bed.
void RoundWidth(ScanParameter& record, ScanPlan& plan, ScanGeometry& g) {
    plan.WidthAdjust = kWidthAdjustNone;
    if (g.xres == 75) g.width = g.line_art ? g.width / 64 * 64 : g.width / 8 * 8;
    if (record.Mode == kModeLineArt) g.width = ((g.width / g.step) / 8) * 8 * g.step;
    g.pixels = g.width * g.xres / 600;
    if (g.line_art) g.pixels = g.pixels / 8 * 8;
    record.PixelsPerLine = static_cast<uint16_t>(g.pixels);
    record.LineCount = static_cast<uint16_t>(g.height * g.yres / 600);
    plan.ReportedLineBytes = g.line_art ? g.pixels / 8 : g.pixels;
    plan.ReportedLines = record.LineCount;
    g.request_left = g.left;
    g.request_width = g.width;

    if (g.pixels % 2 != 0) {
        if (g.step >= 2) g.width = g.width / g.step * g.step;
        if (g.left + g.width + g.step > kAreaWidth) {
            g.left = g.left < g.step ? 0 : g.left - g.step;
            g.width += g.step;
            plan.WidthAdjust = kWidthAdjustLeft;
        } else {
            g.width = std::min<uint32_t>(g.width + g.step, kAreaWidth);
            plan.WidthAdjust = kWidthAdjustRight;
        }
    }
}

// What the chip scans: mode, sample depth, motor setting and resolutions.
void PlanChipMode(const ScanParameter& record, ScanPlan& plan, ScanSetupProcess& local,
                  ScanGeometry& g) {
    plan.ChipLeft = static_cast<uint16_t>(g.left);
    plan.Widened = 0;
    plan.WindowOffset = plan.WindowPixels = plan.WindowBytes = 0;
    local.WindowChipOffset = 0;
    plan.TailWait = 0;
    plan.ChipMode = record.Mode;
    plan.AltMotor = (record.Flags & kFlagsAltMotor) == kFlagsAltMotor;
    plan.HostXResolution = record.XResolution;
    plan.HostYResolution = record.YResolution;
    if (g.xres == 75 && g.yres == 75 && !g.resample) plan.AltMotor = 1;

    plan.LineConversion = 0;
    plan.NearFarEnd = g.top + g.height >= kAreaLength - kFarEndMargin;
    g.depth = record.BitDepth;
    if (g.line_art && g.xres != 75) {
        g.depth = 8;  // line art above 75 dpi is scanned as gray and packed by the driver
        plan.ChipMode = kChipSingle;
        plan.LineConversion = kLineConversionPack;
    }
    g.colour = plan.ChipMode == kChipColour;
    if (g.colour) g.depth = 8;

    plan.ChipXResolution = record.XResolution;
    SetScanValue(reg::ScanMode, static_cast<uint8_t>(ResolutionCode(record.XResolution) +
                                                     (g.depth != 1 ? 0x18 : 0)));
    plan.ChipYResolution = static_cast<uint16_t>(g.resample && g.yres <= 600 ? 600 : g.yres);
    g.chip_yres = plan.ChipYResolution;
}

// Chip lines and bytes, and the start position.
void PlanLines(const ControlScanState& control, ScanPlan& plan, ScanSetupProcess& local,
               ScanGeometry& g) {
    g.skip = g.chip_yres * 32 / 600;
    plan.ChipLineBytes = ChipLineBytesFor(g.width, plan.ChipXResolution, g.depth);
    g.lines = g.height * g.chip_yres / 600;

    g.start = kStartBase + 2 * g.top + control.ScanOriginOffset;
    if (2 * g.top < kNearTopLimit) local.NearTopStart = 1;
    SetScanValue(reg::MoveDistanceHigh, 0);
    SetScanValue(reg::MoveDistanceLow, 0);
    if (g.colour) {
        g.lines *= 3;
        g.skip *= 3;
    }
    g.lines += g.skip;
    plan.ChipTotalBytes = plan.ChipLineBytes * g.lines;
}

// A chip line shorter than the chip handles is widened (the engine crops the host's window out
// of it); a scan ending near the far end reads at least kMinFarEndBytes, starting earlier by
// the extra lines, and gets the reader's tail wait.
void FitShortAndFarEnd(ScanParameter& record, ScanPlan& plan, ScanSetupProcess& local,
                       ScanGeometry& g) {
    const uint32_t cxres = plan.ChipXResolution;
    const bool is_short = g.colour ? plan.ChipLineBytes < kMinColourLineBytes
                                   : plan.ChipLineBytes < kMinSingleLineBytes;
    if (plan.NearFarEnd || is_short) {
        if (is_short && g.width != kAreaWidth) {
            plan.Widened = 1;
            plan.WindowPixels = static_cast<uint16_t>(g.request_width * g.xres / 600);
            g.width = std::min<uint32_t>((g.colour ? 432000 : 1152000) / cxres, kAreaWidth);
            plan.WidthAdjust = kWidthAdjustNone;  // the crop drops any extra pixel
            g.left = g.request_left + g.request_width <= g.width
                         ? 0
                         : g.request_left + g.request_width - g.width;
            // The chip's window starts on a whole pixel; the crop offset counts from there.
            g.left -= g.left % (600 / cxres);
            const uint32_t offset = g.request_left - g.left;
            local.WindowChipOffset = static_cast<uint16_t>(cxres * offset / 600);
            plan.WindowOffset = static_cast<uint16_t>(g.xres * offset / 600);
            plan.WindowBytes = static_cast<uint16_t>((g.pixels * g.depth) / 8 * (g.colour ? 3 : 1));
            g.pixels = g.xres * g.width / 600;
            record.PixelsPerLine = static_cast<uint16_t>(g.pixels);
            plan.ChipLineBytes = ChipLineBytesFor(g.width, cxres, g.depth);
            plan.ChipTotalBytes = plan.ChipLineBytes * g.lines;
        }
        if (plan.NearFarEnd && plan.ChipTotalBytes < kMinFarEndBytes) {
            uint32_t n = (kMinFarEndBytes - plan.ChipTotalBytes) / plan.ChipLineBytes + 1;
            if (g.colour) n = (n + 2) / 3 * 3;
            g.skip += n;
            g.lines += n;
            plan.ChipTotalBytes = plan.ChipLineBytes * g.lines;
            // Start earlier by the extra lines (such a scan starts far from home).
            const uint32_t t = 1200 * (g.colour ? n / 3 : n) / g.chip_yres;
            g.start = g.start > t ? g.start - t : 0;
        }
        if (plan.ChipMode == kChipSingle && cxres == 150)
            plan.TailWait = 3000;
        else if (g.colour && g.chip_yres == 1200)
            plan.TailWait = 5000;
        else if (g.colour && cxres == 600)
            plan.TailWait = 3000;
        else
            plan.TailWait = 2000;
    }
    plan.SkipLines = static_cast<uint16_t>(g.skip);
    plan.ChipLines = g.lines;
    plan.StartDistance = static_cast<uint16_t>(g.start);
}

// Line timing; the calibration captures use the same line period.
void ProgramLineTiming(const RegisterTable& table, const ScanGeometry& g) {
    SetScanValue(reg::SensorStartHigh, table[reg::SensorStartHigh]);
    SetScanValue(reg::SensorStartLow, table[reg::SensorStartLow]);
    const uint16_t line_period =
        g.colour && g.xres == 75 && !g.resample ? kLinePeriodSmallColour : kLinePeriodNormal;
    for (uint8_t r : {reg::LinePeriodHigh, reg::LinePeriodLow}) {
        const uint8_t v =
            static_cast<uint8_t>(r == reg::LinePeriodHigh ? line_period >> 8 : line_period & 0xFF);
        SetBothValues(r, v);
        ShadowOf(r) = v;
    }
}

// Horizontal window in sensor pixels.
void ProgramWindow(const ControlScanState& control, uint32_t chip_xres, ScanGeometry& g) {
    g.left -= g.left % (600 / chip_xres);
    const uint32_t window_start = control.SensorStartPixel + g.left;
    SetScanValue16(reg::WindowStartHigh, static_cast<uint16_t>(window_start));
    SetScanValue16(reg::WindowEndHigh, static_cast<uint16_t>(window_start + g.width));
}

// Channels (the chip gets register 0x26 now, for the timing model too), light windows and front
// end (the calibration record replaces them at the scan start).
Result ProgramChannels(const RegisterTable& table, ScanPlan& plan, ScanGeometry& g) {
    g.channel_mode = g.colour ? 0x15 : 0x14;
    if (Result r = WriteReg(reg::ChannelMode, g.channel_mode)) return r;
    SetScanValue(reg::ChannelMode, g.channel_mode);
    plan.SingleChannelIndex = 2;
    SetScanValue(reg::LightSelect, g.colour ? 2 : 3);

    for (uint8_t r = reg::LightWindowBase; r < reg::LightWindowBase + 12; ++r) {
        const bool lit = g.colour || (r >= 0x30 && r <= 0x33);  // single channel: channel 1 only
        constexpr uint8_t kDark[4] = {0x3F, 0xFF, 0x00, 0x00};  // on 0x3FFF, off 0: no light
        SetScanValue(r, lit ? table[r] : kDark[(r - reg::LightWindowBase) % 4]);
    }
    for (uint8_t c = 0; c < 3; ++c) {
        SetScanValue(static_cast<uint8_t>(reg::FrontEndOffsetBase + c), 0);
        const uint8_t gain = IsVariantA() ? (g.xres == 600 ? 1 : 6) : 0x34;
        SetScanValue(static_cast<uint8_t>(reg::FrontEndGainBase + c), gain);
    }
    SetScanValue(reg::PixelProcessing, 0x20);
    return Ok;
}

// Register 0x4E: the fill level (in image blocks) at which the chip holds the carriage, from the
// chip buffer the scan uses less three chip lines.
void ProgramBufferLimit(const ScanPlan& plan) {
    uint32_t usable = kSmallScanBuffer;
    if (UsesLargeScanBuffer(plan.ChipTotalBytes, plan.ChipXResolution))
        usable = kLargeScanBuffer - 3u * plan.ChipLineBytes;
    uint32_t limit = usable / 1024 - 1;
    if (plan.ChipTotalBytes < (limit - 1) * 1024)
        limit = std::max<uint32_t>(plan.ChipTotalBytes / 1024 + 1, 3);
    limit = (ShadowOf(reg::PixelProcessing) & bits::LargeImageBlock) ? limit / 8 : limit / 2;
    if (limit <= 2) limit = 3;
    SetScanValue(reg::BufferLimit, static_cast<uint8_t>(limit));
}

// Motor setting and timing (from the shadow just prepared), the sensor clock the calibration
// cache keys its records by, and the motor drive level.
void ProgramMotor(const ScanParameter& record, const ScanPlan& plan, const ScanGeometry& g) {
    SetScanValue(reg::ScanEnable, 1);
    const uint8_t motor_setting = plan.AltMotor ? 0x20 : 0x3F;
    SetScanValue(reg::MotorSetting, motor_setting);
    ShadowOf(reg::ChannelMode) = g.channel_mode;
    ShadowOf(reg::MotorSetting) = motor_setting;

    const MotorTimingResult timing = MotorTiming(plan.ChipYResolution);
    SetScanValue16(reg::StepPeriodHigh, timing.stepPeriod);
    SetScanValue16(reg::MovePeriodHigh, timing.stepPeriod);
    SetScanValue16(reg::PhaseHigh, timing.phase);

    const uint32_t cxres = plan.ChipXResolution;
    uint8_t clock;
    if (g.colour)
        clock = cxres >= 150 && cxres <= 300 && !g.resample ? 6 : 10;
    else
        clock = cxres >= 300 ? 10 : cxres == 150 ? 22 : 10;
    SetScanValue(reg::MoveDivider, clock);

    SetScanValue(
        reg::MotorLevel,
        plan.AltMotor ? 0x33 : MotorLevel(MotorLevelKey(record.Mode, plan.ChipYResolution)));
}

}  // namespace

Result ProgramScan(ScanParameter& record, ScanSetupState& setup, ScanSetupProcess& local,
                   const ControlScanState& control, InfoShared& capability) {
    // Before any power-up reset of this section the register set is not even listed and the
    // sensor start is unknown: give the scan state its power-up contents first, so the bank
    // written at the scan start is a whole one. The request flags the caller has just derived
    // from the host's record live in the same block and are kept across that reset.
    if (RegisterSetEntries().empty()) {
        const ScanRequest request = setup.request;
        ResetScanState();
        setup.request = request;
    }
    if (Result r = PrepareDevice(capability)) return r;

    ScanPlan& plan = setup.plan;
    ScanRequest& request = setup.request;
    const RegisterTable& table = CurrentRegisterTable();
    ScanGeometry g;
    g.line_art = request.LineArt != 0;
    g.resample = request.ResampleVertical != 0;
    g.xres = record.XResolution;
    g.yres = record.YResolution;
    g.step = 600 / g.xres;
    g.left = record.Left;
    g.top = record.Top;
    g.width = record.Width;
    g.height = record.Height;

    RoundWidth(record, plan, g);
    PlanChipMode(record, plan, local, g);
    PlanLines(control, plan, local, g);
    FitShortAndFarEnd(record, plan, local, g);
    ProgramLineTiming(table, g);
    ProgramWindow(control, plan.ChipXResolution, g);
    if (Result r = ProgramChannels(table, plan, g)) return r;
    ProgramBufferLimit(plan);
    ProgramMotor(record, plan, g);

    plan.BytesToRead = plan.ChipTotalBytes;
    plan.PlanLineBytes = static_cast<uint16_t>((g.pixels * g.depth) / 8 * (g.colour ? 3 : 1));
    plan.PlanLines = record.LineCount;
    plan.RingBudget = kDefaultRingBudget;
    plan.ConvertedLines = 0;
    plan.InvertTones = record.Invert != 0;
    request.HostBlockSize = 0;
    return Ok;
}

}  // namespace kt
