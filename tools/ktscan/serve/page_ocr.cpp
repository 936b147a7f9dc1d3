/*
 * Keeps one recogniser, opened when first needed, behind a mutex that also makes the pages take
 * turns.
 */
#include "page_ocr.h"

#include "cache_location.h"

namespace ktscan_serve {

bool PageOcr::LoadLocked(std::string* error) {
    // A failed open leaves engine_ null, so the next call tries again.
    if (!engine_) engine_ = ktscan_cli::OcrEngine::Open(lang_, error);
    return engine_ != nullptr;
}

bool PageOcr::Load(std::string* error) {
    std::lock_guard<std::mutex> lock(mu_);
    return LoadLocked(error);
}

bool PageOcr::Begin(ktscan_cli::OcrSpool& spool, const ktscan_cli::ImageInfo& image,
                    std::string* error) {
    // Takes no lock, as it touches no member: a page can start its copy while another is
    // recognised.
    return spool.Begin(image, ktscan_cli::CacheDirectory(), error);
}

bool PageOcr::Recognize(ktscan_cli::OcrSpool& spool, ktscan_cli::PageText* words,
                        std::string* error) {
    std::lock_guard<std::mutex> lock(mu_);
    return LoadLocked(error) && spool.Recognize(*engine_, words, error);
}

}  // namespace ktscan_serve
