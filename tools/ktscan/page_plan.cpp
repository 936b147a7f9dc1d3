/*
 * Turns scan options into a request the driver can meet, and the driver's lines into the image's
 * lines. PlanPage clips the area to the glass, settles the scan resolutions and the driver's pixel
 * kind, and records in a PagePlan what is left for the tool: resampling, cropping, picking a
 * channel, thresholding or inverting. RowConverter then follows that plan line by line, on lines
 * already brought to the image's resolution. Areas are in 1/600 inch, so a pixel count is units
 * times dpi over 600, rounded down.
 */
#include "page_plan.h"

#include <algorithm>
#include <cmath>

namespace ktscan_cli {
namespace {

// 215.9 mm is 8.5 inches, so it gives 5100.
uint16_t Units(double mm) { return static_cast<uint16_t>(std::lround(mm / 25.4 * 600.0)); }

// The driver's narrowest line-art window, in 1/600 inch.
constexpr uint32_t kMinLineartUnits = kMinLineartWidthUnits;

// Luminance of an RGB pixel with the ITU-R BT.601 weights, rounded.
uint8_t Luminance(const uint8_t* rgb) {
    // The weights add up to 1000, so a neutral pixel keeps its value and 255 stays 255.
    return static_cast<uint8_t>((299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u);
}

void SetMode(ScanParameter* p, PixelKind kind) {
    switch (kind) {
        case PixelKind::Color:
            p->Mode = 4, p->BitDepth = 24;
            break;
        case PixelKind::Gray:
            p->Mode = 2, p->BitDepth = 8;
            break;
        case PixelKind::Lineart:
            p->Mode = 0, p->BitDepth = 1;
            break;
    }
}

// Line art from the driver, widened to whole bytes (and to the driver's minimum width) and
// moved left where the widened window would leave the glass. False when no such window fits.
bool PlanDriverLineart(const AreaUnits& area, uint32_t pixels, uint16_t xres, PagePlan* plan) {
    const uint32_t step = 600u / xres;
    // At 300 dpi a pixel is 2 units, so 101 pixels are widened to 104, or 208 units.
    const uint32_t want = std::max<uint32_t>(kMinLineartUnits, (pixels + 7) / 8 * 8 * step);
    if (want > kAreaWidthUnits) return false;
    uint32_t left = area.left, crop = 0;
    if (left + want > kAreaWidthUnits) {
        // Rounded up to whole pixels, so the crop is exact: at 300 dpi an overhang of 3 units
        // moves the window by 2 pixels, 4 units.
        crop = (left + want - kAreaWidthUnits + step - 1) / step;
        // Tested before the subtraction, where the unsigned left would wrap. The plan is still
        // untouched, so PlanPage can fall back to gray.
        if (crop * step > left) return false;
        left -= crop * step;
    }
    plan->request.Left = static_cast<uint16_t>(left);
    plan->request.Width = static_cast<uint16_t>(want);
    plan->driver_kind = PixelKind::Lineart;
    plan->driver_pixels = want / step;
    plan->crop_left = crop;
    return true;
}

}  // namespace

uint32_t PagePlan::DriverLineBytes() const {
    return driver_kind == PixelKind::Color  ? driver_pixels * 3
           : driver_kind == PixelKind::Gray ? driver_pixels
                                            : driver_pixels / 8;
}

int LineArtThreshold(int level) {
    if (level == 0) level = 128;
    // Two slopes that meet in the middle: 127 gives 140, 128 gives 141 and 255 gives 254.
    return level < 128 ? level * 71 / 64 : level * 113 / 127 + 28;
}

AreaUnits AreaOf(const ScanOptions& o) {
    AreaUnits a;
    // Stopping one unit before the edge leaves max_w at least 1.
    a.left = std::min<uint16_t>(Units(o.left_mm), kAreaWidthUnits - 1);
    a.top = std::min<uint16_t>(Units(o.top_mm), kAreaHeightUnits - 1);
    const uint16_t max_w = static_cast<uint16_t>(kAreaWidthUnits - a.left);
    const uint16_t max_h = static_cast<uint16_t>(kAreaHeightUnits - a.top);
    // No width means the rest of the glass; one that is too large is cut to it without an error.
    a.width = o.width_mm ? std::min(Units(*o.width_mm), max_w) : max_w;
    a.height = o.height_mm ? std::min(Units(*o.height_mm), max_h) : max_h;
    return a;
}

bool PlanPage(const ScanOptions& o, PagePlan* plan, std::string* error) {
    const AreaUnits area = AreaOf(o);
    const uint16_t yres = o.y_resolution.value_or(o.resolution);
    const uint32_t pixels = uint32_t{area.width} * o.resolution / 600;
    const uint32_t lines = uint32_t{area.height} * yres / 600;
    if (pixels == 0 || lines == 0) {
        char b[200];
        std::snprintf(b, sizeof b,
                      "-x/-y: the scan area (%.2f x %.2f mm) holds no whole pixel at %u x %u dpi; "
                      "give a larger width and length",
                      area.width * 25.4 / 600, area.height * 25.4 / 600, o.resolution, yres);
        *error = b;
        return false;
    }
    // Built in a local, so a failure leaves the caller's plan as it was.
    PagePlan p;
    uint16_t scan_x = o.resolution, scan_y = yres;
    if (!ScannedResolution(o.resolution, false, &scan_x, &p.resample_x) ||
        !ScannedResolution(yres, true, &scan_y, &p.resample_y)) {
        *error = "the resolution " + std::to_string(o.resolution) + " x " + std::to_string(yres) +
                 " dpi is not one the tool can scan";
        return false;
    }
    ResetScanner(&p.request);
    p.request.XResolution = scan_x;
    p.request.YResolution = scan_y;
    p.request.Left = area.left;
    p.request.Top = area.top;
    p.request.Width = area.width;
    p.request.Height = area.height;
    p.request.Invert = o.invert ? 1 : 0;
    // Counted at the scanned resolution, while the image below uses the requested one; they differ
    // when the page is resampled.
    p.driver_pixels = uint32_t{area.width} * scan_x / 600;
    p.driver_lines = uint32_t{area.height} * scan_y / 600;
    p.image.width = pixels;
    p.image.height = lines;
    p.image.x_dpi = o.resolution;
    p.image.y_dpi = yres;
    const bool green = o.gray_light == GrayLight::Green;
    switch (o.mode) {
        case ColorMode::Color:
            p.image.kind = p.driver_kind = PixelKind::Color;
            break;
        case ColorMode::Gray:
            p.image.kind = PixelKind::Gray;
            p.driver_kind = green ? PixelKind::Gray : PixelKind::Color;
            // The enum's number is used directly as the channel index in Convert, with 3 for
            // luminance, so its values must keep that order.
            if (!green) p.gray_from = static_cast<int>(o.gray_light);
            break;
        case ColorMode::Lineart: {
            p.image.kind = PixelKind::Lineart;
            p.identity_gamma = true;
            const int level = o.threshold.value_or(128);
            // The driver's line art cannot be resampled: a made resolution is thresholded here.
            if (green && !p.Resampled() && PlanDriverLineart(area, pixels, o.resolution, &p)) {
                // The driver takes the level itself and does any inverting; p.threshold stays -1.
                p.request.Threshold = static_cast<uint8_t>(level);
                break;
            }
            // The tool thresholds a gray line (the scanner's, or one made from colour) the way
            // the driver's threshold tables do.
            p.driver_kind = green ? PixelKind::Gray : PixelKind::Color;
            if (!green) p.gray_from = static_cast<int>(o.gray_light);
            p.threshold = LineArtThreshold(level);
            p.invert_bits = o.invert;
            // The inversion now happens on the thresholded bits; leaving it on in the driver too
            // would apply it twice.
            p.request.Invert = 0;
            break;
        }
    }
    // Must follow the switch, which settles driver_kind.
    SetMode(&p.request, p.driver_kind);
    *plan = p;
    return true;
}

// Only a reference to the plan is kept, so the plan must outlive the converter.
RowConverter::RowConverter(const PagePlan& plan) : plan_(plan) {
    gray_.resize(plan.image.width);
    out_.resize(plan.image.LineBytes());
}

// The result may point into `in` or into the converter's buffers, so use it before the next call
// or before `in` changes.
std::span<const uint8_t> RowConverter::Convert(std::span<const uint8_t> in) {
    const uint32_t w = plan_.image.width;
    if (plan_.driver_kind == PixelKind::Lineart) {
        // Bits already line up, so no copy is needed; bytes added by the minimum width are
        // dropped.
        if (plan_.crop_left == 0 && w % 8 == 0) return in.first(out_.size());
        std::fill(out_.begin(), out_.end(), 0);
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t s = x + plan_.crop_left;
            // The leftmost pixel is the highest bit: with a crop of 2, pixel 0 comes from byte 0
            // shifted right by 5.
            if ((in[s / 8] >> (7 - s % 8)) & 1)
                out_[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
        }
        return out_;
    }
    if (plan_.image.kind == PixelKind::Color) return in;
    std::span<const uint8_t> gray = in;
    if (plan_.driver_kind == PixelKind::Color) {
        for (uint32_t x = 0; x < w; ++x)
            gray_[x] = plan_.gray_from == 3 ? Luminance(&in[3 * x]) : in[3 * x + plan_.gray_from];
        gray = gray_;
    }
    if (plan_.image.kind == PixelKind::Gray) return gray.first(w);
    std::fill(out_.begin(), out_.end(), 0);
    // With threshold 141, gray 141 sets the bit and 140 leaves it clear; invert_bits swaps the
    // two.
    for (uint32_t x = 0; x < w; ++x)
        if ((gray[x] >= plan_.threshold) != plan_.invert_bits)
            out_[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
    return out_;
}

}  // namespace ktscan_cli
