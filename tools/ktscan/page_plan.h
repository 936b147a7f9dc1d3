// What one page asks of the driver and how the tool turns the driver's lines into the image
// the user asked for.
//
// The driver delivers line art in whole bytes and needs at least 64/600 inch of it, gray only
// with the green light, and colour as RGB. The tool asks for what the driver can give and
// converts each line: it crops line art to the exact width, picks a channel or computes the
// luminance of a colour scan for a gray image, and thresholds gray itself where the driver's
// line art cannot cover the area.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image_info.h"
#include "ktscan/ktscan.h"
#include "options.h"
#include "resample.h"

namespace ktscan_cli {

struct PagePlan {
    ScanParameter request{};
    PixelKind driver_kind = PixelKind::Color;  // what the driver delivers
    uint32_t driver_pixels = 0;                // pixels per driver line
    uint32_t driver_lines = 0;                 // lines the driver delivers
    // A resolution the scanner has no mode for: the driver's lines (at the scanned resolution)
    // are reduced to the image's (resample.h) before they are converted.
    ResampleAxis resample_x, resample_y;
    ImageInfo image;         // what the file gets
    uint32_t crop_left = 0;  // driver pixels left of the area (line art)
    // A colour scan turned into gray by the tool: 0, 1, 2 a channel, 3 the luminance.
    int gray_from = -1;
    int threshold = -1;           // 0..255: the tool thresholds gray (white when at or above)
    bool invert_bits = false;     // the tool inverts its thresholded bits
    bool identity_gamma = false;  // line art: the tone tables are the identity

    uint32_t DriverLineBytes() const;
    bool Resampled() const {
        return !(resample_x == ResampleAxis{} && resample_y == ResampleAxis{});
    }
};

// The area in 1/600 inch that the options name.
struct AreaUnits {
    uint16_t left = 0, top = 0, width = 0, height = 0;
};
AreaUnits AreaOf(const ScanOptions& o);

// The plan for the options; false with a message for the user when nothing can be scanned
// (an empty area).
bool PlanPage(const ScanOptions& o, PagePlan* plan, std::string* error);

// The threshold on the 8-bit tone scale that the driver's line art uses for `level`
// (0 stands for 128).
int LineArtThreshold(int level);

// Converts lines of the driver into lines of the image.
class RowConverter {
  public:
    explicit RowConverter(const PagePlan& plan);
    // `in` is one driver line; the result is one image line of plan.image.LineBytes() bytes.
    std::span<const uint8_t> Convert(std::span<const uint8_t> in);

  private:
    const PagePlan& plan_;
    std::vector<uint8_t> gray_;
    std::vector<uint8_t> out_;
};

}  // namespace ktscan_cli
