// Text recognition for the server's searchable PDFs (the eSCL PDF pages with --ocr, and the web
// page's collected pages asked for with text). One recogniser serves the whole server, loaded
// when a page first needs it; pages are recognised one at a time (tesseract's state is not
// shared between threads, and one page's gray copy in memory is the bound), whichever front end
// asks.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "ocr.h"
#include "page_text.h"

namespace ktscan_serve {

class PageOcr {
  public:
    explicit PageOcr(std::string lang) : lang_(std::move(lang)) {}
    PageOcr(const PageOcr&) = delete;
    PageOcr& operator=(const PageOcr&) = delete;

    // Loads the recogniser now (so that a language that is not installed is said at the
    // server's start); false with the reason.
    bool Load(std::string* error);
    // Starts the gray copy of a page of `image` in the user's cache directory.
    bool Begin(ktscan_cli::OcrSpool& spool, const ktscan_cli::ImageInfo& image, std::string* error);
    // Recognises the copy the lines went to, waiting for the page before it; false with the
    // reason.
    bool Recognize(ktscan_cli::OcrSpool& spool, ktscan_cli::PageText* words, std::string* error);

  private:
    bool LoadLocked(std::string* error);  // under mu_

    const std::string lang_;
    std::mutex mu_;
    std::unique_ptr<ktscan_cli::OcrEngine> engine_;
};

}  // namespace ktscan_serve
