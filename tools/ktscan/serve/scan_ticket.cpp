/*
 * Holds the rules a scan ticket is checked and planned by: which MIME types and resolutions are
 * offered, how coarse the pixel grid is, and how a ticket becomes a page plan. One table serves
 * both directions between formats and MIME types, and the resolution check and its message text
 * read the same list, so neither pair can drift apart.
 */
#include "scan_ticket.h"

#include <algorithm>
#include <numeric>

namespace ktscan_serve {

using ktscan_cli::Format;

namespace {

struct MimeName {
    Format format;
    const char* mime;
};
constexpr MimeName kMimeTypes[] = {
    {Format::Jpeg, "image/jpeg"},
    {Format::Png, "image/png"},
    {Format::Pdf, "application/pdf"},
};

}  // namespace

const char* MimeType(Format format) {
    for (const MimeName& m : kMimeTypes)
        if (m.format == format) return m.mime;
    return "application/octet-stream";
}

// The match is exact, so a type with parameters or other letter case is not found; *format then
// keeps its value.
bool FormatFromMime(const std::string& mime, Format* format) {
    for (const MimeName& m : kMimeTypes)
        if (mime == m.mime) {
            *format = m.format;
            return true;
        }
    return false;
}

bool OfferedResolution(uint32_t dpi) {
    return std::ranges::find(ktscan_cli::kXResolutions, dpi) != std::end(ktscan_cli::kXResolutions);
}

std::string OfferedResolutionsText() {
    std::string text;
    const size_t n = std::size(ktscan_cli::kXResolutions);
    for (size_t i = 0; i < n; ++i) {
        // The last item is joined with " or ", the ones between with a comma; the first gets
        // nothing in front.
        if (i) text += i + 1 == n ? " or " : ", ";
        text += std::to_string(ktscan_cli::kXResolutions[i]);
    }
    return text;
}

// For 75 dpi the gcd is 75 and the step 8, one pixel. For 400 dpi the gcd is 200 and the step 3,
// which is two pixels, as one pixel would be 1.5 units.
uint32_t GridStep(uint16_t dpi) { return 600u / std::gcd(600u, uint32_t{dpi}); }

bool PlanTicket(const ScanTicket& ticket, ktscan_cli::PagePlan* plan, std::string* error) {
    ktscan_cli::ScanOptions o;
    o.mode = ticket.mode;
    o.gray_light = ticket.gray_light;
    o.resolution = ticket.resolution;
    o.format = ticket.format;
    // The plan takes millimetres and turns them back into 1/600 inch exactly (rounded).
    o.left_mm = ticket.area.left * 25.4 / 600.0;
    o.top_mm = ticket.area.top * 25.4 / 600.0;
    o.width_mm = ticket.area.width * 25.4 / 600.0;
    o.height_mm = ticket.area.height * 25.4 / 600.0;
    return ktscan_cli::PlanPage(o, plan, error);
}

}  // namespace ktscan_serve
