// Portable anymap by hand: P6 for colour, P5 for gray, P4 for line art (1 = black in P4, so the
// driver's bits are inverted).
#pragma once

#include <cstring>
#include <vector>

#include "image_info.h"

namespace ktscan_cli {

// Produces the header in Begin and one block of raw bytes per WriteRow, straight to a FILE that it
// neither opens nor closes. Begin has to come first, since it stores the image description and
// sizes the inversion buffer that the rows use. A failed call returns false and leaves its reason
// in error_.
class PnmWriter {
  public:
    explicit PnmWriter(FILE* out) : out_(out) {}

    bool Begin(const ImageInfo& info) {
        info_ = info;
        const char* magic = info.kind == PixelKind::Color  ? "P6"
                            : info.kind == PixelKind::Gray ? "P5"
                                                           : "P4";
        // The resolution goes into a comment line, as the format has no field for it. A colour
        // image of 2480 x 3508 at 300 dpi starts with "P6", "# ktscan 300x300 dpi", "2480 3508"
        // and "255", each on its own line.
        int n = std::fprintf(out_, "%s\n# ktscan %ux%u dpi\n%u %u\n", magic, info.x_dpi, info.y_dpi,
                             info.width, info.height);
        if (n > 0 && info.kind != PixelKind::Lineart) n = std::fprintf(out_, "255\n");
        if (n < 0) return Failed();
        if (info.kind == PixelKind::Lineart) inverted_.resize(info.LineBytes());
        return true;
    }

    bool WriteRow(const uint8_t* row) {
        const size_t n = info_.LineBytes();
        const uint8_t* data = row;
        if (info_.kind == PixelKind::Lineart) {
            for (size_t i = 0; i < n; ++i) inverted_[i] = static_cast<uint8_t>(~row[i]);
            data = inverted_.data();
        }
        if (std::fwrite(data, 1, n, out_) != n) return Failed();
        return true;
    }

    // Nothing is held back per page, so there is nothing to complete here; the flush waits for
    // Finish.
    bool EndPage() { return true; }

    bool Finish() { return std::fflush(out_) == 0 || Failed(); }

    const std::string& Error() const { return error_; }

  private:
    std::string error_;
    // Reads errno, so it has to be called directly after the call that failed, before another
    // library call can change the value.
    bool Failed() {
        error_ = std::string("writing the image failed: ") + std::strerror(errno);
        return false;
    }
    FILE* out_;
    ImageInfo info_;
    std::vector<uint8_t> inverted_;
};

}  // namespace ktscan_cli
