// PNG through libpng: 8-bit RGB, 8-bit gray or 1-bit gray (1 = white, as the driver delivers
// line art), with the resolution in the pHYs chunk. Rows go to libpng as they arrive.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstring>

#include "image_info.h"

namespace ktscan_cli {

// Encodes one image as PNG onto a FILE that the caller keeps: it is flushed at the end but not
// closed here. Begin writes the header, WriteRow passes on one row per call, top row first, and
// Finish writes the closing chunk, so the calls must come in that order. An error inside libpng
// lands in OnError, which stores the text in error_ and jumps back into the method that was
// running, and that method then returns false.
class PngWriter {
  public:
    // A constructor cannot return a failure, so a failed set-up leaves png_ or info_ null and
    // Begin reports it.
    explicit PngWriter(FILE* out) : out_(out) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, &PngWriter::OnError,
                                       &PngWriter::OnWarning);
        if (png_) info_ = png_create_info_struct(png_);
    }
    ~PngWriter() {
        if (png_) png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
    }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    bool Begin(const ImageInfo& image) {
        if (!png_ || !info_) {
            error_ = "libpng could not be set up";
            return false;
        }
        // A jump target is valid only while the function that called setjmp is still running, so
        // Begin, WriteRow and Finish each set it anew before calling libpng.
        if (setjmp(png_jmpbuf(png_))) return false;
        png_init_io(png_, out_);
        const int type = image.kind == PixelKind::Color ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
        const int depth = image.kind == PixelKind::Lineart ? 1 : 8;
        png_set_IHDR(png_, info_, image.width, image.height, depth, type, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_pHYs(png_, info_, PerMetre(image.x_dpi), PerMetre(image.y_dpi),
                     PNG_RESOLUTION_METER);
        png_write_info(png_, info_);
        return true;
    }

    bool WriteRow(const uint8_t* row) {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_write_row(png_, row);
        return true;
    }

    bool EndPage() { return true; }

    bool Finish() {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_write_end(png_, info_);
        if (std::fflush(out_) != 0) {
            error_ = std::string("writing the image failed: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    const std::string& Error() const { return error_; }

  private:
    std::string error_;
    static png_uint_32 PerMetre(uint32_t dpi) {
        // An inch is 0.0254 m, and adding 0.5 rounds to the nearest whole number: 300 dpi gives
        // 11811.02, stored as 11811.
        return static_cast<png_uint_32>(dpi / 0.0254 + 0.5);
    }
    static void OnError(png_structp png, png_const_charp message) {
        auto* self = static_cast<PngWriter*>(png_get_error_ptr(png));
        self->error_ = std::string("PNG encoding failed: ") + message;
        // libpng does not allow an error handler to return, so control has to leave by the jump.
        png_longjmp(png, 1);
    }
    static void OnWarning(png_structp, png_const_charp) {}

    FILE* out_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

}  // namespace ktscan_cli
