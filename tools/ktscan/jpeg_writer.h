// JPEG through libjpeg-turbo: baseline, RGB or gray, the resolution in the JFIF header. Line
// art is written as gray (0 or 255): JPEG has no one-bit form.
#pragma once

#include <vector>

#include "byte_sink.h"
#include "image_info.h"

namespace ktscan_cli {

class JpegWriter {
  public:
    JpegWriter(FILE* out, int quality) : out_(out), quality_(quality) {}

    bool Begin(const ImageInfo& info) {
        info_ = info;
        if (info.kind == PixelKind::Lineart) gray_.resize(info.width);
        if (!jpeg_.Begin(info.width, info.height, info.kind == PixelKind::Color ? 3 : 1, info.x_dpi,
                         info.y_dpi, quality_, FileSink(out_)))
            return Failed();
        return true;
    }

    bool WriteRow(const uint8_t* row) {
        if (info_.kind == PixelKind::Lineart) {
            ExpandLineart(row, info_.width, gray_.data());
            row = gray_.data();
        }
        return jpeg_.WriteRow(row) || Failed();
    }

    bool EndPage() { return true; }

    bool Finish() {
        if (!jpeg_.Finish()) return Failed();
        if (std::fflush(out_) != 0) {
            error_ = "writing the image failed";
            return false;
        }
        return true;
    }

    const std::string& Error() const { return error_; }

  private:
    std::string error_;
    bool Failed() {
        error_ = jpeg_.Error();
        return false;
    }
    FILE* out_;
    int quality_;
    ImageInfo info_;
    JpegEncoder jpeg_;
    std::vector<uint8_t> gray_;
};

}  // namespace ktscan_cli
