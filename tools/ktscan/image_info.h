// What an image writer is given: the size, kind and resolution of a page.
#pragma once

#include <cstdint>

namespace ktscan_cli {

enum class PixelKind { Color, Gray, Lineart };

struct ImageInfo {
    uint32_t width = 0;   // pixels per line
    uint32_t height = 0;  // lines
    PixelKind kind = PixelKind::Color;
    uint32_t x_dpi = 0, y_dpi = 0;
    // Bytes of one line as the driver delivers it: 3 per pixel (RGB), 1 per pixel (gray),
    // or 8 pixels per byte, most significant bit first, 1 = light (line art).
    uint32_t LineBytes() const {
        return kind == PixelKind::Color  ? width * 3
               : kind == PixelKind::Gray ? width
                                         : (width + 7) / 8;
    }
};

// Line art (8 pixels a byte, most significant first, 1 = light) as 8-bit gray, 0 or 255.
void ExpandLineart(const uint8_t* bits, uint32_t width, uint8_t* gray);

}  // namespace ktscan_cli
