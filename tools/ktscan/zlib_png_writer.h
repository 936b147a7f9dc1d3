// PNG written by hand on zlib, for the build without libpng (Windows): the same image as
// png_writer.h gives (8-bit RGB, 8-bit gray or 1-bit gray with 1 = white, the resolution in
// pHYs). Each row (filter byte 0, then the row) goes through one deflate stream into IDAT
// chunks of at most 64 KiB, so no image is held whole.
#pragma once

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "byte_sink.h"
#include "image_info.h"

namespace ktscan_cli {

class ZlibPngWriter {
  public:
    explicit ZlibPngWriter(FILE* out) : out_(out) {}

    bool Begin(const ImageInfo& image) {
        info_ = image;
        static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        if (std::fwrite(kSignature, 1, sizeof kSignature, out_) != sizeof kSignature)
            return Failed();
        std::vector<uint8_t> header;
        Put32(&header, image.width);
        Put32(&header, image.height);
        header.push_back(image.kind == PixelKind::Lineart ? 1 : 8);  // bit depth
        header.push_back(image.kind == PixelKind::Color ? 2 : 0);    // RGB or gray
        header.insert(header.end(), {0, 0, 0});  // deflate, adaptive filters, no interlace
        std::vector<uint8_t> phys;
        Put32(&phys, PerMetre(image.x_dpi));
        Put32(&phys, PerMetre(image.y_dpi));
        phys.push_back(1);  // the unit is the metre
        if (!Chunk("IHDR", header) || !Chunk("pHYs", phys)) return false;
        row_.assign(image.LineBytes() + 1, 0);
        return deflate_.Begin([this](const uint8_t* data, size_t size) {
            pending_.insert(pending_.end(), data, data + size);
            return pending_.size() < kIdatBytes || FlushIdat();
        }) || Failed(deflate_.Error());
    }

    bool WriteRow(const uint8_t* row) {
        std::memcpy(row_.data() + 1, row, row_.size() - 1);  // row_[0]: filter type None
        return deflate_.Write(row_.data(), row_.size()) || Failed(deflate_.Error());
    }

    bool EndPage() { return true; }

    bool Finish() {
        if (!deflate_.Finish()) return Failed(deflate_.Error());
        if (!pending_.empty() && !FlushIdat()) return false;
        if (!Chunk("IEND", {})) return false;
        return std::fflush(out_) == 0 || Failed();
    }

    const std::string& Error() const { return error_; }

  private:
    static constexpr size_t kIdatBytes = 65536;

    static void Put32(std::vector<uint8_t>* out, uint32_t v) {
        out->insert(out->end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                 static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    }
    static uint32_t PerMetre(uint32_t dpi) { return static_cast<uint32_t>(dpi / 0.0254 + 0.5); }

    // Length, type, data and the CRC of type and data.
    bool Chunk(const char (&type)[5], const std::vector<uint8_t>& data) {
        std::vector<uint8_t> bytes;
        Put32(&bytes, static_cast<uint32_t>(data.size()));
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), data.begin(), data.end());
        const uLong crc =
            crc32(crc32(0L, Z_NULL, 0), bytes.data() + 4, static_cast<uInt>(bytes.size() - 4));
        Put32(&bytes, static_cast<uint32_t>(crc));
        return std::fwrite(bytes.data(), 1, bytes.size(), out_) == bytes.size() || Failed();
    }
    bool FlushIdat() {
        const bool ok = Chunk("IDAT", pending_);
        pending_.clear();
        return ok;
    }
    bool Failed(const std::string& why = "") {
        if (error_.empty())
            error_ = why.empty() ? std::string("writing the image failed: ") + std::strerror(errno)
                                 : why;
        return false;
    }

    FILE* out_;
    ImageInfo info_;
    DeflateEncoder deflate_;
    std::vector<uint8_t> row_;
    std::vector<uint8_t> pending_;
    std::string error_;
};

}  // namespace ktscan_cli
