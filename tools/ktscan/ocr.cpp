/*
 * Makes a reduced gray copy of a page while it is being scanned and turns it into positioned
 * words. OcrSpool averages blocks of pixels line by line into an unnamed file, and once the last
 * line is in, it reads the file back and hands it to OcrEngine. For each page the order is
 * Begin(), Add() for each line, then Recognize(), which closes the copy; the engine keeps its
 * language data from page to page.
 */
#include "ocr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "options.h"
#include "private_dir.h"

namespace ktscan_cli {
namespace {

// The copy's resolution is the scan's divided by a whole number, as close to 300 dpi from above
// as that allows (600 -> 300, 1200 -> 300, 400 stays 400, 300 and lower stay).
constexpr uint32_t kOcrDpi = 300;

// At least 1 for any input, as Begin() divides by it. The division rounds down, so 700 dpi gives 2
// and a copy of 350 dpi.
uint32_t Reduction(uint32_t dpi) { return dpi >= 2 * kOcrDpi ? dpi / kOcrDpi : 1; }

// The weights add up to 1000 and the 500 rounds to nearest: (200, 100, 50) gives 124700 / 1000 =
// 124, and white stays 255.
uint8_t Luminance(const uint8_t* rgb) {
    return static_cast<uint8_t>((299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u);
}

// An unnamed file in `dir` that only this process can reach: it vanishes when closed or when the
// process ends in any way. Where the file system has no unnamed files, a private name is made
// and removed at once.
FILE* OpenUnnamedFile(const std::string& dir, std::string* error) {
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These errors mean that O_TMPFILE itself is not supported here; others, such as a missing
    // directory or a full disk, would also stop the named file and are reported at once.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string name = dir + "/ocr-XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) unlink(name.c_str());
    }
    if (fd < 0) {
        *error = "cannot make the OCR copy of the page in " + dir + ": " + std::strerror(errno);
        return nullptr;
    }
    FILE* f = fdopen(fd, "w+b");
    if (f == nullptr) {
        *error = std::string("cannot make the OCR copy of the page: ") + std::strerror(errno);
        // fdopen() owns the descriptor only when it succeeds. The message is built first because
        // close() may change errno.
        close(fd);
    }
    return f;
}

}  // namespace

struct OcrEngine::State {
    tesseract::TessBaseAPI api;
};

OcrEngine::OcrEngine() : state_(std::make_unique<State>()) {}
OcrEngine::~OcrEngine() {
    if (state_) state_->api.End();
}

std::unique_ptr<OcrEngine> OcrEngine::Open(const std::string& lang, std::string* error) {
    if (!ValidOcrLanguage(lang)) {
        *error = "--ocr-lang: '" + lang + "' is not a language list (e.g. eng or deu+eng)";
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique here. An early return below
    // destroys the half-opened engine.
    std::unique_ptr<OcrEngine> engine(new OcrEngine());
    tesseract::TessBaseAPI& api = engine->state_->api;
    // Tesseract's own messages would mix with the tool's on standard error.
    api.SetVariable("debug_file", "/dev/null");
    if (api.Init(nullptr, lang.c_str(), tesseract::OEM_DEFAULT) != 0) {
        *error = "--ocr-lang: the recognition data for '" + lang +
                 "' is not installed (on Debian: the package tesseract-ocr-LANG, e.g. "
                 "tesseract-ocr-eng)";
        return nullptr;
    }
    api.SetPageSegMode(tesseract::PSM_AUTO);
    return engine;
}

bool OcrEngine::Recognize(const uint8_t* gray, uint32_t width, uint32_t height, uint32_t x_dpi,
                          uint32_t y_dpi, PageText* words, std::string* error) {
    tesseract::TessBaseAPI& api = state_->api;
    words->clear();
    // One byte per pixel and `width` bytes per line: the lines must follow each other without
    // padding, as the spool writes them.
    api.SetImage(gray, static_cast<int>(width), static_cast<int>(height), 1,
                 static_cast<int>(width));
    api.SetSourceResolution(static_cast<int>(x_dpi));
    if (api.Recognize(nullptr) != 0) {
        api.Clear();
        *error = "text recognition failed on the page";
        return false;
    }
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        do {
            std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
            int x0, y0, x1, y1;
            // Words without text or a box are skipped; `continue` in a do-while still evaluates
            // the condition, so the iterator moves on.
            if (!text || text[0] == '\0' ||
                !it->BoundingBox(tesseract::RIL_WORD, &x0, &y0, &x1, &y1))
                continue;
            PageWord w;
            w.text = text.get();
            // Pixels over dots per inch give inches, so the boxes do not depend on the reduction:
            // x = 600 at 300 dpi is 2.0.
            w.left = double(x0) / x_dpi, w.right = double(x1) / x_dpi;
            w.top = double(y0) / y_dpi, w.bottom = double(y1) / y_dpi;
            words->push_back(std::move(w));
        } while (it->Next(tesseract::RIL_WORD));
    }
    // Drops the page's image and results but not the loaded language; the words were copied out
    // before.
    api.Clear();
    return true;
}

OcrSpool::~OcrSpool() {
    if (file_) std::fclose(file_);
}

bool OcrSpool::Failed(std::string* error, const std::string& what) {
    *error = what + ": " + std::strerror(errno);
    return false;
}

bool OcrSpool::Begin(const ImageInfo& image, const std::string& dir, std::string* error) {
    image_ = image;
    kx_ = Reduction(image.x_dpi);
    ky_ = Reduction(image.y_dpi);
    // Pixels that do not fill a whole block at the right and bottom edges are left out: 2551
    // across with a reduction of 2 gives 1275.
    width_ = image.width / kx_;
    height_ = image.height / ky_;
    rows_in_ = rows_out_ = 0;
    bad_ = false;
    sums_.assign(width_, 0);
    gray_.assign(image.width, 0);
    out_.assign(width_, 0);
    std::string why;
    // Makes the directory one level above `dir` when there is one. The result is ignored, since
    // EnsurePrivateDir() reports whether `dir` can be used.
    if (dir.rfind('/') != std::string::npos && dir.rfind('/') > 0)
        mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0700);
    if (!EnsurePrivateDir(dir, &why)) {
        *error = "cannot keep the OCR copy of the page in " + dir + ": " + why;
        return false;
    }
    if (file_) std::fclose(file_);
    file_ = OpenUnnamedFile(dir, error);
    return file_ != nullptr;
}

bool OcrSpool::Add(const uint8_t* row) {
    if (bad_ || !file_) return false;
    if (rows_out_ >= height_) return true;  // the rows below the last whole group
    const uint8_t* gray = row;
    switch (image_.kind) {
        case PixelKind::Color:
            for (uint32_t x = 0; x < image_.width; ++x) gray_[x] = Luminance(&row[3 * x]);
            gray = gray_.data();
            break;
        case PixelKind::Lineart:
            ExpandLineart(row, image_.width, gray_.data());
            gray = gray_.data();
            break;
        case PixelKind::Gray:
            break;
    }
    for (uint32_t x = 0; x < width_; ++x)
        for (uint32_t k = 0; k < kx_; ++k) sums_[x] += gray[x * kx_ + k];
    // The sums build up over `ky_` input lines before one output line is written.
    if (++rows_in_ % ky_ != 0) return true;
    const uint32_t n = kx_ * ky_;
    for (uint32_t x = 0; x < width_; ++x) {
        // Average rounded to nearest: a 2 x 2 block with the sum 510 gives (510 + 2) / 4 = 128.
        out_[x] = static_cast<uint8_t>((sums_[x] + n / 2) / n);
        sums_[x] = 0;
    }
    ++rows_out_;
    if (std::fwrite(out_.data(), 1, width_, file_) != width_) bad_ = true;
    return !bad_;
}

bool OcrSpool::Recognize(OcrEngine& engine, PageText* words, std::string* error) {
    if (!file_) {
        *error = "the OCR copy of the page is not open";
        return false;
    }
    std::vector<uint8_t> page(size_t{width_} * height_);
    // A copy that is short of lines is not recognised. The flush and the seek are also what C
    // requires between writing and reading one stream.
    const bool read = !bad_ && rows_out_ == height_ && std::fflush(file_) == 0 &&
                      std::fseek(file_, 0, SEEK_SET) == 0 &&
                      std::fread(page.data(), 1, page.size(), file_) == page.size();
    // fclose() may overwrite errno, which Failed() puts into the message.
    const int saved = errno;
    std::fclose(file_);
    file_ = nullptr;
    if (!read) {
        errno = saved;
        return Failed(error, "the OCR copy of the page could not be written or read back");
    }
    return engine.Recognize(page.data(), width_, height_, image_.x_dpi / kx_, image_.y_dpi / ky_,
                            words, error);
}

}  // namespace ktscan_cli
