/*
 * Supplies the full-bed 600 dpi colour record and decides whether a host record can be scanned.
 * Both functions work only on the record given, touching no shared state or hardware. PrepareScan
 * validates before it stores or derives anything from the record, so a rejected one leaves the
 * last accepted record in place.
 */
#include "setup/scan_parameter.h"

#include <cstdint>
#include <initializer_list>

#include "setup/scan_plan.h"

namespace kt {
namespace {

bool OneOf(uint32_t v, std::initializer_list<uint32_t> allowed) {
    for (uint32_t a : allowed)
        if (v == a) return true;
    return false;
}

}  // namespace

ScanParameter DefaultScanParameter() {
    // Value-initialised, so a member without an assignment below is zero.
    ScanParameter p{};
    p.XResolution = 600;
    p.YResolution = 600;
    p.Left = 0;
    p.Top = 0;
    p.Width = kAreaWidth;
    p.Height = kAreaLength;
    p.PixelsPerLine = kAreaWidth;
    p.LineCount = kAreaLength;
    p.Mode = kModeColour;
    p.Source = 0;
    p.BitDepth = 24;
    p.Reserved19 = 1;
    p.Reserved20 = 0;
    p.Reserved21 = 0;
    p.Reserved22 = 1;
    p.Reserved23 = 255;
    p.Reserved24 = 0;
    p.Reserved25 = 2;
    p.Invert = 0;
    p.Reserved27 = 0;
    p.Flags = 0;
    p.Threshold = 0;
    p.Reserved31 = 0;
    return p;
}

bool ValidateScanParameter(const ScanParameter& p) {
    // Sums in 32 bits: a 16-bit wrap-around must not let an area past the bed through.
    const uint32_t left = p.Left, top = p.Top, width = p.Width, height = p.Height;
    if (!OneOf(p.XResolution, {75, 150, 300, 600})) return false;
    if (!OneOf(p.YResolution, {75, 150, 300, 600, 1200})) return false;
    if (left >= kAreaWidth || top >= kAreaLength) return false;
    if (width > kAreaWidth || width == 0 || (p.Mode == kModeLineArt && width < 64)) return false;
    if (height > kAreaLength || height == 0) return false;
    // Touching the edge is allowed: Left 5000 with Width 104 gives 5104 and passes, Width 105
    // fails.
    if (left + width > kAreaWidth || top + height > kAreaLength) return false;
    if (!OneOf(p.Mode, {kModeLineArt, kModeGray, kModeColour, kModeColourResampled})) return false;
    if (p.Source != 0) return false;
    // Depth must match the host's mode as passed, before PrepareScan substitutes colour for small
    // gray or line art scans.
    switch (p.BitDepth) {
        case 1:
            if (p.Mode != kModeLineArt) return false;
            break;
        case 8:
            if (p.Mode != kModeGray) return false;
            break;
        case 24:
            if (p.Mode != kModeColour && p.Mode != kModeColourResampled) return false;
            break;
        default:
            return false;
    }
    // Flags and Threshold are not checked, so every value of them is accepted.
    if (p.Reserved23 == 0 || p.Reserved24 == 255 || p.Reserved25 > 4 || p.Invert > 1) return false;
    return true;
}

}  // namespace kt
