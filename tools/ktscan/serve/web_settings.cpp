/*
 * Turns the web page's JSON settings into a scan ticket plus what the collected page keeps.
 * ReadWebScanSettings looks up names in two small tables, checks each member that is present and
 * fills a local copy, which reaches the caller only once everything has passed. Lengths go from
 * millimetres to 1/600 inch through Units, then onto the pixel grid through SnapSpan. The
 * resolution has to be read before the area, since the grid step depends on it.
 */
#include "web_settings.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "scan_settings.h"

namespace ktscan_serve {

using ktscan_cli::ColorMode;
using ktscan_cli::Format;
using ktscan_cli::GrayLight;
using nlohmann::json;

namespace {

struct ModeName {
    const char* name;
    ColorMode mode;
    GrayLight light;
    const char* label;
};
// The reader copies mode and light from the row together, so each row names a light, even for
// colour. The error text for an unknown mode repeats these names by hand: a new row needs it
// changed too.
constexpr ModeName kModes[] = {
    {"color", ColorMode::Color, GrayLight::Green, "Colour"},
    {"gray", ColorMode::Gray, GrayLight::Green, "Gray"},
    {"gray-red", ColorMode::Gray, GrayLight::Red, "Gray, red light"},
    {"gray-blue", ColorMode::Gray, GrayLight::Blue, "Gray, blue light"},
    {"gray-luminance", ColorMode::Gray, GrayLight::Luminance, "Gray, luminance"},
    {"lineart", ColorMode::Lineart, GrayLight::Green, "Line art"},
};

struct FormatName {
    const char* name;
    Format format;
};
// Pnm is not in this table, so a request cannot choose it for the page's download.
constexpr FormatName kFormats[] = {
    {"pdf", Format::Pdf}, {"jpeg", Format::Jpeg}, {"png", Format::Png}, {"tiff", Format::Tiff}};

// 600 units to 25.4 mm: a width of 210 mm is 4960.6 units, which Units rounds to 4961.
constexpr double kUnitsPerMm = 600.0 / 25.4;

// Millimetres as 1/600 inch, or -1 for what is not a finite number within the glass's reach.
long Units(const json& area, const char* key, double fallback_mm) {
    // Only a missing key takes the fallback; a key that is present but null is not a number and
    // gives -1.
    const json* v = area.contains(key) ? &area.at(key) : nullptr;
    if (v && !v->is_number()) return -1;
    const double mm = v ? v->get<double>() : fallback_mm;
    if (!std::isfinite(mm) || mm < 0 || mm > 10000) return -1;
    return std::lround(mm * kUnitsPerMm);
}

}  // namespace

bool ReadWebScanSettings(const std::string& body, WebScanSettings* out, std::string* error) {
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        *error = "the settings are not a JSON object";
        return false;
    }
    WebScanSettings s;
    s.ticket.format = Format::Pnm;
    // Without a "mode" member the table is not consulted, so this label has to match the mode a
    // new ticket starts with.
    s.mode = "Colour";
    if (j.contains("mode")) {
        const json& m = j.at("mode");
        const ModeName* found = nullptr;
        for (const ModeName& n : kModes)
            if (m.is_string() && m.get<std::string>() == n.name) found = &n;
        if (!found) {
            *error = "mode: not one of color, gray, gray-red, gray-blue, gray-luminance, lineart";
            return false;
        }
        s.ticket.mode = found->mode;
        s.ticket.gray_light = found->light;
        s.mode = found->label;
    }
    if (j.contains("resolution")) {
        const json& r = j.at("resolution");
        const bool known = r.is_number_integer() && r >= 0 && OfferedResolution(r.get<uint32_t>());
        if (!known) {
            *error = "resolution: not one of " + OfferedResolutionsText();
            return false;
        }
        s.ticket.resolution = r.get<uint16_t>();
    }
    if (j.contains("format")) {
        const json& f = j.at("format");
        const FormatName* found = nullptr;
        for (const FormatName& n : kFormats)
            if (f.is_string() && f.get<std::string>() == n.name) found = &n;
        if (!found) {
            *error = "format: not one of pdf, jpeg, png, tiff";
            return false;
        }
        s.format = found->format;
    }
    if (j.contains("quality")) {
        const json& q = j.at("quality");
        // The range is tested on the JSON value, before it is narrowed to int, so a huge number is
        // refused instead of wrapping. 75.0 is refused as well, being a float.
        if (!q.is_number_integer() || q < 1 || q > 100) {
            *error = "quality: not a whole number 1..100";
            return false;
        }
        s.jpeg_quality = q.get<int>();
    }
    if (j.contains("ocr")) {
        if (!j.at("ocr").is_boolean()) {
            *error = "ocr: not true or false";
            return false;
        }
        s.ocr = j.at("ocr").get<bool>();
    }
    // A null area counts as none and means the whole glass.
    if (j.contains("area") && !j.at("area").is_null()) {
        const json& a = j.at("area");
        if (!a.is_object()) {
            *error = "area: not an object of left, top, width and height in mm";
            return false;
        }
        const long left = Units(a, "left", 0), top = Units(a, "top", 0),
                   width = Units(a, "width", 1000), height = Units(a, "height", 1000);
        const uint32_t step = GridStep(s.ticket.resolution);
        // The signs are checked before the casts, because -1 from Units would become a huge
        // unsigned number. A width of 0.01 mm rounds to 0 units and is refused here too.
        if (left < 0 || top < 0 || width <= 0 || height <= 0 ||
            !SnapSpan(uint32_t(left), uint32_t(width), step, ktscan_cli::kAreaWidthUnits,
                      &s.ticket.area.left, &s.ticket.area.width) ||
            !SnapSpan(uint32_t(top), uint32_t(height), step, ktscan_cli::kAreaHeightUnits,
                      &s.ticket.area.top, &s.ticket.area.height)) {
            *error = "area: nothing of it lies on the glass";
            return false;
        }
    }
    // Without an area, the whole glass on the grid as well (see ReadScanSettings).
    SnapSpan(s.ticket.area.left, s.ticket.area.width, GridStep(s.ticket.resolution),
             ktscan_cli::kAreaWidthUnits, &s.ticket.area.left, &s.ticket.area.width);
    SnapSpan(s.ticket.area.top, s.ticket.area.height, GridStep(s.ticket.resolution),
             ktscan_cli::kAreaHeightUnits, &s.ticket.area.top, &s.ticket.area.height);
    *out = s;
    return true;
}

// Sets no area, so covering the whole glass rests on the ticket's own default.
ScanTicket PreviewTicket() {
    ScanTicket t;
    t.mode = ColorMode::Color;
    t.resolution = 75;
    t.format = Format::Pnm;
    return t;
}

}  // namespace ktscan_serve
