// What one job scans: the settings of a scan ticket once read and checked, in the units the
// tool plans pages in.
#pragma once

#include <cstdint>
#include <string>

#include "options.h"
#include "page_plan.h"

namespace ktscan_serve {

struct ScanTicket {
    ktscan_cli::ColorMode mode = ktscan_cli::ColorMode::Color;
    // Gray and line art: the light (or the mix of all three) the tones are taken from.
    ktscan_cli::GrayLight gray_light = ktscan_cli::GrayLight::Green;
    uint16_t resolution = 300;  // dots per inch, across and down
    ktscan_cli::Format format = ktscan_cli::Format::Jpeg;
    // 1/600 inch on the glass, already on the pixel grid of `resolution` and inside the glass.
    ktscan_cli::AreaUnits area{0, 0, ktscan_cli::kAreaWidthUnits, ktscan_cli::kAreaHeightUnits};
};

// The MIME type of a format ("image/jpeg"), and the format of a MIME type (false when this
// server does not write it).
const char* MimeType(ktscan_cli::Format format);
bool FormatFromMime(const std::string& mime, ktscan_cli::Format* format);

// Whether clients may ask for `dpi` (the same across and down): the scanner's own resolutions
// and those made from the next higher one as the lines stream (ktscan_cli::kXResolutions).
bool OfferedResolution(uint32_t dpi);
// "50, 75, 100, ... or 600": the offered resolutions, for messages.
std::string OfferedResolutionsText();
// The 1/600-inch units that hold a whole number of pixels at `dpi` (3 for 200 and 400 dpi):
// an area on this grid starts and ends on a pixel's edge.
uint32_t GridStep(uint16_t dpi);

// The page plan of a ticket (the same plan `ktscan scan` makes for its options).
bool PlanTicket(const ScanTicket& ticket, ktscan_cli::PagePlan* plan, std::string* error);

}  // namespace ktscan_serve
