// A page held in memory, for the work that needs all of it at once (finding and straightening
// photos): the image and its lines as the writers get them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_info.h"

namespace ktscan_cli {

struct Raster {
    ImageInfo info;
    std::vector<uint8_t> pixels;  // info.height lines of info.LineBytes() bytes

    const uint8_t* Row(uint32_t y) const { return pixels.data() + size_t{y} * info.LineBytes(); }
    uint8_t* Row(uint32_t y) { return pixels.data() + size_t{y} * info.LineBytes(); }
};

// An encoder that keeps the page in a Raster (one page; colour or gray).
class RasterWriter {
  public:
    explicit RasterWriter(Raster* into) : into_(into) {}
    bool Begin(const ImageInfo& info) {
        if (info.kind == PixelKind::Lineart) return Failed("a page in memory is colour or gray");
        into_->info = info;
        into_->pixels.clear();
        into_->pixels.reserve(size_t{info.LineBytes()} * info.height);
        return true;
    }
    bool WriteRow(const uint8_t* row) {
        into_->pixels.insert(into_->pixels.end(), row, row + into_->info.LineBytes());
        return true;
    }
    bool EndPage() { return true; }
    bool Finish() { return true; }
    const std::string& Error() const { return error_; }

  private:
    bool Failed(const char* why) {
        error_ = why;
        return false;
    }
    Raster* into_;
    std::string error_;
};

}  // namespace ktscan_cli
