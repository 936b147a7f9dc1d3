/*
 * Holds document pixels as interleaved RGB and computes from them what an ideal scan would return.
 * Gray input is widened to three channels on entry, so Row and GroundTruth deal with a single
 * layout. GroundTruth asks RowsOfLine which glass rows feed an output line, adds their samples
 * into per-column sums and divides once per pixel.
 */
#include "document.h"

#include <cstring>
#include <utility>

namespace ktsim {

namespace {

class ImageDocument : public Document {
  public:
    // The base class is built before rgb_, so width and height are read while rgb is still intact.
    explicit ImageDocument(Image rgb) : Document(rgb.width, rgb.height), rgb_(std::move(rgb)) {}
    const uint8_t* Row(int y, std::vector<uint8_t>&) const override {
        // The bytes belong to the document itself, so scratch stays unused. The offset is within
        // the buffer because MakeImageDocument has checked its size.
        return rgb_.pixels.data() + static_cast<size_t>(y) * Width() * 3;
    }

  private:
    Image rgb_;
};

}  // namespace

std::shared_ptr<const Document> MakeImageDocument(Image image) {
    if (image.width <= 0 || image.height <= 0) return nullptr;
    if (image.channels == 1) {
        Image rgb{image.width, image.height, 3, {}};
        rgb.pixels.resize(image.pixels.size() * 3);
        // A gray buffer of the wrong length grows to an equally wrong RGB length, so the size
        // check below still rejects it.
        for (size_t i = 0; i < image.pixels.size(); ++i)
            rgb.pixels[3 * i] = rgb.pixels[3 * i + 1] = rgb.pixels[3 * i + 2] = image.pixels[i];
        image = std::move(rgb);
    }
    if (image.channels != 3 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3)
        return nullptr;
    return std::make_shared<ImageDocument>(std::move(image));
}

RowSpan RowsOfLine(int top, int line, int yres) {
    if (yres <= 0) yres = 600;
    if (yres > 600) {
        // Several lines per row: the row under the middle of the line.
        int per_row = (yres + 300) / 600;
        return {top + line / per_row, 1};
    }
    int per_line = (600 + yres / 2) / yres;
    return {top + static_cast<int>(static_cast<int64_t>(line) * 600 / yres), per_line};
}

Image GroundTruth(const Document* doc, ScanArea area, ScanMode mode, int xres, int yres) {
    Image out;
    if (xres <= 0 || yres <= 0 || area.width <= 0 || area.height <= 0) return out;
    int sx = 600 / xres;
    if (sx < 1) sx = 1;
    out.width = area.width * xres / 600;
    out.height = static_cast<int>(static_cast<int64_t>(area.height) * yres / 600);
    out.channels = mode == ScanMode::Color ? 3 : 1;
    out.pixels.assign(static_cast<size_t>(out.width) * out.height * out.channels, 0);
    std::vector<uint8_t> scratch;
    // Three sums per column even for gray, because one loop serves both modes. They are reused,
    // hence the clearing for each line.
    std::vector<uint32_t> sum(static_cast<size_t>(out.width) * 3);
    for (int j = 0; j < out.height; ++j) {
        RowSpan rows = RowsOfLine(area.top, j, yres);
        std::fill(sum.begin(), sum.end(), 0);
        for (int r = rows.first; r < rows.first + rows.count; ++r) {
            // A null row stands for the white lid: no document, or a row outside it.
            const uint8_t* row = nullptr;
            if (doc && r >= 0 && r < doc->Height()) row = doc->Row(r, scratch);
            for (int i = 0; i < out.width; ++i) {
                for (int k = 0; k < sx; ++k) {
                    int x = area.left + i * sx + k;
                    for (int c = 0; c < 3; ++c) {
                        uint32_t v = 255;
                        if (row && x >= 0 && x < doc->Width()) v = row[3 * x + c];
                        sum[3 * i + c] += v;
                    }
                }
            }
        }
        // Adding n / 2 rounds to nearest: at 300 by 300, n is 4, and a sum of 1018 gives 1020 / 4
        // = 255 instead of 254.
        uint32_t n = static_cast<uint32_t>(sx) * rows.count;
        uint8_t* dst = out.pixels.data() + static_cast<size_t>(j) * out.width * out.channels;
        for (int i = 0; i < out.width; ++i) {
            if (mode == ScanMode::Color) {
                for (int c = 0; c < 3; ++c) dst[3 * i + c] = (sum[3 * i + c] + n / 2) / n;
            } else {
                dst[i] = (sum[3 * i + 1] + n / 2) / n;
            }
        }
    }
    return out;
}

}  // namespace ktsim
