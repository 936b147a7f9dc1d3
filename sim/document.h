// What lies on the glass: a 600-dpi RGB image whose pixel (0, 0) is at the glass origin, either
// loaded from a PNG or PNM (P5/P6) file or the built-in test chart. Everything outside the
// document but on the glass is the white lid (255). GroundTruth() gives what a perfect scan of
// an area would return.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ktsim {

// An 8-bit image, channels 1 (gray) or 3 (RGB interleaved), rows without padding.
struct Image {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<uint8_t> pixels;

    uint8_t At(int x, int y, int c = 0) const {
        return pixels[(static_cast<size_t>(y) * width + x) * channels + c];
    }
};

class Document {
  public:
    virtual ~Document() = default;
    int Width() const { return width_; }
    int Height() const { return height_; }
    // Row y (0 <= y < Height()) as 3 * Width() RGB bytes. May use `scratch` as storage; the
    // pointer stays valid until the next call with the same scratch.
    virtual const uint8_t* Row(int y, std::vector<uint8_t>& scratch) const = 0;

  protected:
    Document(int w, int h) : width_(w), height_(h) {}

  private:
    int width_;
    int height_;
};

// A document made from an RGB image (3 channels) or a gray one (1 channel).
std::shared_ptr<const Document> MakeImageDocument(Image image);
// Reads a PNG or a binary PNM (P5 gray, P6 colour; 8 or 16 bits). On failure returns null and
// says why in `error`.
std::shared_ptr<const Document> LoadDocument(const std::string& path, std::string* error);
// The built-in chart (5104 x 7016): registration crosses near the corners, a continuous and a
// stepped grey ramp, two rows of colour patches, groups of fine vertical and horizontal lines
// 1, 2, 4 and 8 pixels wide, a vertical ramp and a framed square.
std::shared_ptr<const Document> TestChart();

enum class ScanMode { Color, Gray };

// A scan area in 600-dpi glass pixels.
struct ScanArea {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

// The ideal scan of `area` at xres (75, 150, 300, 600) by yres (75 ... 1200): each output pixel
// is the rounded mean of the 600-dpi pixels it covers (600 / xres columns, 600 / yres rows; at
// 1200 lines per inch each row is seen twice). Gray is the green channel (the chip scans gray
// under the green light). Output: width * xres / 600 by height * yres / 600 pixels.
Image GroundTruth(const Document* doc, ScanArea area, ScanMode mode, int xres, int yres);

// Rows of the glass (600-dpi rows) that output line `line` of a scan at `yres` covers,
// counted from `top`: first row and count. Shared by the optics and GroundTruth.
struct RowSpan {
    int first;
    int count;
};
RowSpan RowsOfLine(int top, int line, int yres);

}  // namespace ktsim
