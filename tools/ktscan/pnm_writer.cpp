// Portable anymap by hand: P6 for colour, P5 for gray, P4 for line art (1 = black in P4, so the
// driver's bits are inverted).
#include <cstring>
#include <vector>

#include "image_writer.h"

namespace ktscan_cli {
namespace {

// Writes a text header and then the raw rows, with no compression and no trailer, so the file is
// complete once Finish has flushed it. Begin keeps the image description because WriteRow takes
// its row size and pixel kind from there, and so it must run first. The functions after the class
// choose a writer by format and unpack one-bit rows into gray bytes.
class PnmWriter final : public ImageWriter {
  public:
    explicit PnmWriter(FILE* out) : out_(out) {}

    bool Begin(const ImageInfo& info) override {
        info_ = info;
        const char* magic = info.kind == PixelKind::Color  ? "P6"
                            : info.kind == PixelKind::Gray ? "P5"
                                                           : "P4";
        int n = std::fprintf(out_, "%s\n# ktscan %ux%u dpi\n%u %u\n", magic, info.x_dpi, info.y_dpi,
                             info.width, info.height);
        // P4 has no maximum-value line, so 255 follows the size for P5 and P6 only. This call
        // reuses n, which lets the one test below catch a failure of either print.
        if (n > 0 && info.kind != PixelKind::Lineart) n = std::fprintf(out_, "255\n");
        if (n < 0) return Failed();
        if (info.kind == PixelKind::Lineart) inverted_.resize(info.LineBytes());
        return true;
    }

    bool WriteRow(const uint8_t* row) override {
        const size_t n = info_.LineBytes();
        const uint8_t* data = row;
        if (info_.kind == PixelKind::Lineart) {
            // The operand of ~ is widened to int, and the cast cuts the result back to eight bits:
            // 0xF0 becomes 0x0F. The result goes into a buffer of its own because the caller's row
            // is const.
            for (size_t i = 0; i < n; ++i) inverted_[i] = static_cast<uint8_t>(~row[i]);
            data = inverted_.data();
        }
        if (std::fwrite(data, 1, n, out_) != n) return Failed();
        return true;
    }

    // Rows may still sit in the stdio buffer after a successful fwrite, so a full disk may show up
    // only at this flush.
    bool Finish() override { return std::fflush(out_) == 0 || Failed(); }

  private:
    bool Failed() {
        error_ = std::string("writing the image failed: ") + std::strerror(errno);
        return false;
    }
    FILE* out_;
    ImageInfo info_;
    std::vector<uint8_t> inverted_;
};

}  // namespace

std::unique_ptr<ImageWriter> MakePnmWriter(FILE* out) { return std::make_unique<PnmWriter>(out); }

void ExpandLineart(const uint8_t* bits, uint32_t width, uint8_t* gray) {
    // The leftmost pixel is the highest bit of its byte. Pixel 10 is in byte 1, shifted right by 7
    // - 2 = 5. `gray` needs room for `width` bytes, one per pixel.
    for (uint32_t x = 0; x < width; ++x) gray[x] = ((bits[x / 8] >> (7 - x % 8)) & 1) ? 255 : 0;
}

// jpeg_quality matters to the JPEG and PDF writers only. Pnm leaves the switch and is made by the
// last return, which also gives the function a result for a value outside the listed cases.
std::unique_ptr<ImageWriter> MakeWriter(Format format, FILE* out, int jpeg_quality) {
    switch (format) {
        case Format::Png:
            return MakePngWriter(out);
        case Format::Tiff:
            return MakeTiffWriter(out);
        case Format::Jpeg:
            return MakeJpegWriter(out, jpeg_quality);
        case Format::Pdf:
            return MakePdfWriter(out, jpeg_quality);
        case Format::Pnm:
            break;
    }
    return MakePnmWriter(out);
}

}  // namespace ktscan_cli
