// Encoders that take an image one line at a time, so a page is never held in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "options.h"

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

class ImageWriter {
  public:
    virtual ~ImageWriter() = default;
    // Starts a page (writes the header); false on failure (see Error()). Only a writer that
    // takes several pages (PDF) is given more than one.
    virtual bool Begin(const ImageInfo& info) = 0;
    // One line of info.LineBytes() bytes.
    virtual bool WriteRow(const uint8_t* row) = 0;
    // Ends a page after its last line.
    virtual bool EndPage() { return true; }
    // Completes the file (trailers, flush); the FILE stays open and owned by the caller.
    virtual bool Finish() = 0;
    const std::string& Error() const { return error_; }

  protected:
    std::string error_;
};

// A writer of `format` to `out` (not owned; it must stay open until Finish()).
std::unique_ptr<ImageWriter> MakePngWriter(FILE* out);
std::unique_ptr<ImageWriter> MakePnmWriter(FILE* out);
std::unique_ptr<ImageWriter> MakeTiffWriter(FILE* out);
std::unique_ptr<ImageWriter> MakeJpegWriter(FILE* out, int quality);
std::unique_ptr<ImageWriter> MakePdfWriter(FILE* out, int quality);
std::unique_ptr<ImageWriter> MakeWriter(Format format, FILE* out, int jpeg_quality);

// Line art (8 pixels a byte, most significant first, 1 = light) as 8-bit gray, 0 or 255.
void ExpandLineart(const uint8_t* bits, uint32_t width, uint8_t* gray);

}  // namespace ktscan_cli
