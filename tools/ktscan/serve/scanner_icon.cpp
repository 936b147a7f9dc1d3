/*
 * Draws the icon pixel by pixel and returns it as PNG bytes, going through the tool's own
 * ImageWriter into a memory stream instead of a file.
 */
#include "scanner_icon.h"

#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <vector>

#include "image_writer.h"

namespace ktscan_serve {

std::string ScannerIconPng() {
    constexpr uint32_t kSize = 128;
    char* data = nullptr;
    size_t size = 0;
    // The stream sets data and size when it is flushed or closed, so they are read only after
    // fclose; the buffer then belongs to this function and is freed here. Without a stream the
    // result is an empty string.
    FILE* out = open_memstream(&data, &size);
    if (!out) return {};
    {
        // The block ends the writer's life before fclose, so it never holds a closed stream.
        ktscan_cli::ImageWriter writer(ktscan_cli::Format::Png, out, 90);
        ktscan_cli::ImageInfo info;
        info.width = info.height = kSize;
        info.kind = ktscan_cli::PixelKind::Color;
        info.x_dpi = info.y_dpi = 72;
        bool ok = writer.Begin(info);
        std::vector<uint8_t> row(kSize * 3);
        for (uint32_t y = 0; ok && y < kSize; ++y) {
            for (uint32_t x = 0; x < kSize; ++x) {
                // White background, a gray body from y 40 to 100, a dark lid seam and a blue
                // glass strip across the front.
                uint8_t r = 255, g = 255, b = 255;
                // Later tests paint over earlier ones, so their order matters: at x 8, y 52 the
                // outline's 60 is replaced by the seam's 80.
                const bool body = x >= 8 && x < 120 && y >= 40 && y < 100;
                if (body) r = g = b = 190;
                if (body && (y == 40 || y == 99 || x == 8 || x == 119)) r = g = b = 60;
                if (body && y >= 52 && y < 54) r = g = b = 80;
                if (x >= 20 && x < 108 && y >= 64 && y < 88) r = 90, g = 140, b = 210;
                row[3 * x] = r, row[3 * x + 1] = g, row[3 * x + 2] = b;
            }
            ok = writer.WriteRow(row.data());
        }
        if (ok) writer.EndPage() && writer.Finish();
    }
    std::fclose(out);
    std::string png(data, size);
    free(data);
    return png;
}

}  // namespace ktscan_serve
