// Text recognition for searchable PDFs, with tesseract's library: the page's lines go to a gray
// copy of at most about 300 dpi (an integer reduction of the scan) spooled to an unnamed file in
// the user's cache directory, and when the page is complete the copy is read back and
// recognised. The image itself still streams to the PDF; only one page's copy exists at a time
// and no name of it is ever on disk, so it is gone on every exit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image_info.h"
#include "page_text.h"

namespace ktscan_cli {

// The recogniser, loaded once for every page of a run.
class OcrEngine {
  public:
    // Null with the reason when the language's data is not installed.
    static std::unique_ptr<OcrEngine> Open(const std::string& lang, std::string* error);
    ~OcrEngine();
    OcrEngine(const OcrEngine&) = delete;
    OcrEngine& operator=(const OcrEngine&) = delete;

    // Recognises an 8-bit gray image of `width` x `height` pixels at `dpi`; the words' boxes in
    // inches from its top left corner.
    bool Recognize(const uint8_t* gray, uint32_t width, uint32_t height, uint32_t x_dpi,
                   uint32_t y_dpi, PageText* words, std::string* error);

    struct State;

  private:
    OcrEngine();
    std::unique_ptr<State> state_;
};

// One page's gray copy on its way to the recogniser.
class OcrSpool {
  public:
    OcrSpool() = default;
    ~OcrSpool();
    OcrSpool(const OcrSpool&) = delete;
    OcrSpool& operator=(const OcrSpool&) = delete;

    // Opens the copy for a page of `image` in `dir`; false with the reason.
    bool Begin(const ImageInfo& image, const std::string& dir, std::string* error);
    // One line of the image as the writer gets it (image.LineBytes() bytes).
    bool Add(const uint8_t* row);
    // Reads the copy back, recognises it and closes it.
    bool Recognize(OcrEngine& engine, PageText* words, std::string* error);

    uint32_t Width() const { return width_; }
    uint32_t Height() const { return height_; }

  private:
    bool Failed(std::string* error, const std::string& what);
    ImageInfo image_;
    uint32_t kx_ = 1, ky_ = 1;         // the reduction across and down
    uint32_t width_ = 0, height_ = 0;  // of the copy
    uint32_t rows_in_ = 0, rows_out_ = 0;
    std::vector<uint32_t> sums_;
    std::vector<uint8_t> gray_, out_;
    FILE* file_ = nullptr;
    bool bad_ = false;
};

}  // namespace ktscan_cli
