/*
 * Turns a client's XML scan request into a ScanTicket, or into a sentence that says why it is
 * refused. ReadScanSettings takes the settings in a fixed order: Child finds an element, Text
 * trims its content, and the value is checked against what the scanner offers; the first failure
 * ends the read. The resolution has to be settled before the region, because GridStep derives from
 * it the step that SnapSpan rounds to.
 */
#include "scan_settings.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ktscan_serve {
namespace {

using ktscan_cli::ColorMode;

// The local part of an element name ("pwg:XResolution" -> "XResolution").
const char* LocalName(const pugi::xml_node& n) {
    const char* name = n.name();
    // The result points into the node's own name, so it may be used only while the document lives.
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// Looks at direct children only and returns the first match, so a repeated element has no effect.
// Without a match the node is empty and tests false, which is how callers tell that a default
// stays.
pugi::xml_node Child(const pugi::xml_node& parent, const char* local) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && std::strcmp(LocalName(c), local) == 0) return c;
    return {};
}

// The element's text without surrounding white space.
std::string Text(const pugi::xml_node& n) {
    // An element without text gives an empty string, so an empty XResolution is refused as "not a
    // number" rather than treated as absent.
    std::string s = n.child_value();
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.back())) s.pop_back();
    size_t i = 0;
    while (i < s.size() && space(s[i])) ++i;
    return s.substr(i);
}

// A decimal number of at most 9 digits (no sign, no locale); false otherwise.
bool Number(const std::string& text, uint32_t* out) {
    // Nine digits reach 999999999 at most, so v cannot overflow, and the doubling to 1/600 inch in
    // ReadScanSettings (1999999998) still fits 32 bits.
    if (text.empty() || text.size() > 9) return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    *out = v;
    return true;
}

struct ModeName {
    const char* name;
    ColorMode mode;
};
// Names are compared exactly, case included. The refusal text in ReadScanSettings lists these
// names by hand and has to follow a change here.
constexpr ModeName kModes[] = {
    {"RGB24", ColorMode::Color},
    {"Grayscale8", ColorMode::Gray},
    {"BlackAndWhite1", ColorMode::Lineart},
};

SettingsResult Unsupported(std::string* reason, const std::string& why) {
    *reason = why;
    return SettingsResult::Unsupported;
}

}  // namespace

// Start and length are each rounded to the nearest multiple of step, then the length is cut to
// what is left before limit. With step 12 and limit 100, start 30 and length 100 become 36 and 96,
// and the cut leaves 60. The step must not be zero, and limit must fit 16 bits for the casts to
// keep the values. On false the outputs are untouched.
bool SnapSpan(uint32_t start, uint32_t length, uint32_t step, uint32_t limit, uint16_t* out_start,
              uint16_t* out_length) {
    uint32_t s = (start + step / 2) / step * step;
    uint32_t n = (length + step / 2) / step * step;
    // This test has to come before the subtraction below, which would wrap around for a start
    // beyond the limit.
    if (s >= limit) return false;
    // The remainder is rounded down, not to the nearest step, so the end can never pass the limit.
    n = std::min(n, (limit - s) / step * step);
    // Also reached by a length under half a step: 2 units at step 12 round to 0.
    if (n == 0) return false;
    *out_start = static_cast<uint16_t>(s);
    *out_length = static_cast<uint16_t>(n);
    return true;
}

SettingsResult ReadScanSettings(const char* data, size_t size, ScanTicket* ticket,
                                std::string* reason) {
    pugi::xml_document doc;
    // No DOCTYPE, no entities beyond the five predefined ones: nothing expands.
    const pugi::xml_parse_result parsed =
        doc.load_buffer(data, size, pugi::parse_default & ~pugi::parse_doctype);
    if (!parsed) {
        *reason = std::string("the ScanSettings document is not well-formed XML: ") +
                  parsed.description();
        return SettingsResult::Malformed;
    }
    const pugi::xml_node root = doc.document_element();
    if (!root || std::strcmp(LocalName(root), "ScanSettings") != 0) {
        *reason = "the document is not a ScanSettings document";
        return SettingsResult::Malformed;
    }
    // Everything is gathered here and copied out at the very end, so a refused request leaves the
    // caller's ticket as it was.
    ScanTicket t;

    if (pugi::xml_node n = Child(root, "InputSource")) {
        if (Text(n) != "Platen")
            return Unsupported(reason,
                               "InputSource " + Text(n) + ": this scanner has the platen only");
    }
    if (pugi::xml_node n = Child(root, "Duplex")) {
        // Other text, "false" included, counts as no duplex.
        const std::string v = Text(n);
        if (v == "true" || v == "1") return Unsupported(reason, "this scanner has no duplex unit");
    }
    if (pugi::xml_node n = Child(root, "ColorMode")) {
        const std::string v = Text(n);
        auto it = std::find_if(std::begin(kModes), std::end(kModes),
                               [&](const ModeName& m) { return v == m.name; });
        if (it == std::end(kModes))
            return Unsupported(reason, "ColorMode " + v +
                                           ": this scanner scans RGB24, Grayscale8 and "
                                           "BlackAndWhite1");
        t.mode = it->mode;
    }
    // The fallback is for a missing DocumentFormatExt only: one that names an unknown type is
    // refused even when DocumentFormat holds a usable one.
    pugi::xml_node format = Child(root, "DocumentFormatExt");
    if (!format) format = Child(root, "DocumentFormat");
    if (format && !FormatFromMime(Text(format), &t.format))
        return Unsupported(reason, "DocumentFormat " + Text(format) +
                                       ": this scanner sends image/jpeg, image/png and "
                                       "application/pdf");

    uint32_t xres = 300, yres = 300;
    pugi::xml_node xn = Child(root, "XResolution"), yn = Child(root, "YResolution");
    if (xn && !Number(Text(xn), &xres)) return Unsupported(reason, "XResolution is not a number");
    if (yn && !Number(Text(yn), &yres)) return Unsupported(reason, "YResolution is not a number");
    // A resolution given for one direction holds for both: XResolution 200 alone means 200 x 200,
    // not 200 x 300.
    if (xn && !yn) yres = xres;
    if (yn && !xn) xres = yres;
    if (xres != yres || !OfferedResolution(xres))
        return Unsupported(reason, "resolution " + std::to_string(xres) + " x " +
                                       std::to_string(yres) + ": this scanner scans at " +
                                       OfferedResolutionsText() + " dpi, the same across and down");
    // Only a value found among the offered resolutions gets as far as this cast.
    t.resolution = static_cast<uint16_t>(xres);

    // One region; more than one cannot be scanned in one pass.
    if (pugi::xml_node regions = Child(root, "ScanRegions")) {
        pugi::xml_node region;
        int count = 0;
        // The loop counts every ScanRegion but keeps the first. An empty ScanRegions leaves region
        // unset, which means the whole glass.
        for (pugi::xml_node c = regions.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element && std::strcmp(LocalName(c), "ScanRegion") == 0) {
                if (count++ == 0) region = c;
            }
        if (count > 1) return Unsupported(reason, "this scanner scans one region at a time");
        if (region) {
            if (pugi::xml_node u = Child(region, "ContentRegionUnits")) {
                const std::string units = Text(u);
                // The value itself may carry a prefix, so just the part after its last colon is
                // compared.
                const char* local = std::strrchr(units.c_str(), ':');
                if (std::strcmp(local ? local + 1 : units.c_str(), "ThreeHundredthsOfInches") != 0)
                    return Unsupported(reason, "ContentRegionUnits " + units +
                                                   ": regions are taken in "
                                                   "escl:ThreeHundredthsOfInches");
            }
            // 1/300 inch; the glass in 1/600 inch is twice that.
            uint32_t v[4] = {0, 0, ktscan_cli::kAreaWidthUnits / 2u,
                             ktscan_cli::kAreaHeightUnits / 2u};
            const char* names[4] = {"XOffset", "YOffset", "Width", "Height"};
            // A missing element keeps its preset from v. With XOffset 100 and no Width, the full
            // width is asked for and SnapSpan cuts it to what lies right of the offset.
            for (int i = 0; i < 4; ++i)
                if (pugi::xml_node n = Child(region, names[i]))
                    if (!Number(Text(n), &v[i]))
                        return Unsupported(reason, std::string(names[i]) + " is not a number");
            const uint32_t step = GridStep(t.resolution);
            // The factor 2 turns 1/300 inch into 1/600 inch. At 400 dpi the step is 3, so an
            // XOffset of 100 becomes 200 units and snaps to 201.
            if (!SnapSpan(v[0] * 2, v[2] * 2, step, ktscan_cli::kAreaWidthUnits, &t.area.left,
                          &t.area.width) ||
                !SnapSpan(v[1] * 2, v[3] * 2, step, ktscan_cli::kAreaHeightUnits, &t.area.top,
                          &t.area.height))
                return Unsupported(reason,
                                   "the region holds no whole pixel on the glass (2552 x 3508 "
                                   "in 1/300 inch)");
        }
    }
    // Without a region, the whole glass on the grid as well (it is no whole number of 50, 200
    // or 400-dpi pixels); a snapped region stays as it is.
    SnapSpan(t.area.left, t.area.width, GridStep(t.resolution), ktscan_cli::kAreaWidthUnits,
             &t.area.left, &t.area.width);
    SnapSpan(t.area.top, t.area.height, GridStep(t.resolution), ktscan_cli::kAreaHeightUnits,
             &t.area.top, &t.area.height);
    *ticket = t;
    return SettingsResult::Ok;
}

}  // namespace ktscan_serve
