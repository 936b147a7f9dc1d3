// Documents read from their file a few rows at a time, near the rows asked for last, so a
// 600-dpi page costs a window of rows instead of the whole page (107 MB in RGB). Binary PNM
// rows sit at fixed offsets and are read where they are; a PNG is decoded row by row from the
// top, keeping the last rows decoded, and decoded again from the top when an earlier row is
// asked for (a scan walks the page from the top, so that happens once per scan).
#include "row_document.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "image_readers.h"

namespace ktsim {
namespace {

// Rows of a PNG kept decoded behind the last one.
constexpr int kPngWindowRows = 64;

// Opens `path` read-only without blocking on a FIFO or device: only regular files are taken.
int OpenRegular(const std::string& path, uint64_t* size, std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = path + " is not a regular file";
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

bool SizeAccepted(const char* format, long w, long h, std::string* error) {
    if (w < 1 || h < 1) return DocumentSizeAccepted(format, 0, 0, error);
    return DocumentSizeAccepted(format, static_cast<uint64_t>(w), static_cast<uint64_t>(h), error);
}

// ---- binary PNM -------------------------------------------------------------------------

class PnmRows : public Document {
  public:
    PnmRows(int fd, int w, int h, int channels, int maxval, uint64_t offset)
        : Document(w, h),
          fd_(fd),
          channels_(channels),
          maxval_(maxval),
          offset_(offset),
          row_bytes_(static_cast<size_t>(w) * channels * (maxval > 255 ? 2 : 1)) {}
    ~PnmRows() override { close(fd_); }

    const uint8_t* Row(int y, std::vector<uint8_t>& scratch) const override {
        const size_t w = static_cast<size_t>(Width());
        scratch.resize(w * 3 + row_bytes_);
        uint8_t* raw = scratch.data() + w * 3;
        ssize_t got = pread(fd_, raw, row_bytes_, static_cast<off_t>(offset_ + y * row_bytes_));
        if (got != static_cast<ssize_t>(row_bytes_)) std::memset(raw, 255, row_bytes_);
        uint8_t* rgb = scratch.data();
        const bool wide = maxval_ > 255;
        for (size_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = x * channels_ + (channels_ == 3 ? c : 0);
                long v = wide ? (raw[2 * i] << 8) | raw[2 * i + 1] : raw[i];
                if (v > maxval_) v = maxval_;
                rgb[3 * x + c] = static_cast<uint8_t>((v * 255 + maxval_ / 2) / maxval_);
            }
        return rgb;
    }

  private:
    int fd_;
    int channels_, maxval_;
    uint64_t offset_;
    size_t row_bytes_;
};

// One header number, skipping white space and '#' comments; exactly one white-space byte ends
// it. Reads from `p` up to `end`.
bool HeaderNumber(const uint8_t*& p, const uint8_t* end, long* out) {
    auto space = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    for (;;) {
        while (p < end && space(*p)) ++p;
        if (p < end && *p == '#') {
            while (p < end && *p != '\n') ++p;
            continue;
        }
        break;
    }
    if (p >= end || *p < '0' || *p > '9') return false;
    long v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > 1000000) return false;
    }
    if (p >= end || !space(*p)) return false;
    ++p;
    *out = v;
    return true;
}

std::shared_ptr<const Document> OpenPnm(int fd, uint64_t size, std::string* error) {
    uint8_t head[512];
    ssize_t n = pread(fd, head, sizeof head, 0);
    if (n < 3) {
        *error = "malformed PNM header";
        return nullptr;
    }
    const uint8_t* p = head + 2;
    const uint8_t* end = head + n;
    long w = 0, h = 0, maxval = 0;
    if (!HeaderNumber(p, end, &w) || !HeaderNumber(p, end, &h) || !HeaderNumber(p, end, &maxval)) {
        *error = "malformed PNM header";
        return nullptr;
    }
    if (!SizeAccepted("PNM", w, h, error)) return nullptr;
    if (maxval <= 0 || maxval > 65535) {
        *error = "PNM maxval " + std::to_string(maxval) + " is outside 1..65535";
        return nullptr;
    }
    const int channels = head[1] == '6' ? 3 : 1;
    const uint64_t offset = static_cast<uint64_t>(p - head);
    const uint64_t raster = static_cast<uint64_t>(w) * h * channels * (maxval > 255 ? 2 : 1);
    if (size < offset + raster) {
        *error = "PNM raster is shorter than its header says";
        return nullptr;
    }
    return std::make_shared<PnmRows>(fd, static_cast<int>(w), static_cast<int>(h), channels,
                                     static_cast<int>(maxval), offset);
}

// ---- PNG --------------------------------------------------------------------------------

// A row-by-row PNG decoder on a file. libpng reports errors by longjmp, so every call into it
// sits behind setjmp in a function without objects to unwind.
struct PngDecoder {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    int next_row = 0;

    ~PngDecoder() { Close(); }
    void Close() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        png = nullptr;
        info = nullptr;
        if (file) fclose(file);
        file = nullptr;
    }
};

void PngError(png_structp png, png_const_charp) { longjmp(png_jmpbuf(png), 1); }
void PngWarning(png_structp, png_const_charp) {}

// Opens and sets up the decoder for 8-bit RGB rows, transparency composed on white. False for
// a file it cannot stream (interlaced) or cannot read; `w`, `h` get the size.
bool StartPng(PngDecoder& d, int fd, png_uint_32* w, png_uint_32* h) {
    int own = dup(fd);
    if (own < 0) return false;
    d.file = fdopen(own, "rb");
    if (!d.file) {
        close(own);
        return false;
    }
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (!d.png) return false;
    d.info = png_create_info_struct(d.png);
    if (!d.info) return false;
    if (setjmp(png_jmpbuf(d.png))) return false;
    png_init_io(d.png, d.file);
    png_read_info(d.png, d.info);
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(d.png, d.info, w, h, &depth, &type, &interlace, nullptr, nullptr);
    if (interlace != PNG_INTERLACE_NONE) return false;
    png_set_expand(d.png);
#ifdef PNG_READ_SCALE_16_TO_8_SUPPORTED
    png_set_scale_16(d.png);
#else
    png_set_strip_16(d.png);
#endif
    png_set_gray_to_rgb(d.png);
    png_color_16 white{0, 255, 255, 255, 255};
    if (type & PNG_COLOR_MASK_ALPHA || png_get_valid(d.png, d.info, PNG_INFO_tRNS))
        png_set_background(d.png, &white, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
    png_read_update_info(d.png, d.info);
    if (png_get_rowbytes(d.png, d.info) != static_cast<size_t>(*w) * 3) return false;
    d.next_row = 0;
    return true;
}

bool NextPngRow(PngDecoder& d, uint8_t* row) {
    if (setjmp(png_jmpbuf(d.png))) return false;
    png_read_row(d.png, row, nullptr);
    ++d.next_row;
    return true;
}

class PngRows : public Document {
  public:
    PngRows(int fd, int w, int h) : Document(w, h), fd_(fd) {
        window_.resize(static_cast<size_t>(kPngWindowRows) * RowBytes());
    }
    ~PngRows() override { close(fd_); }

    const uint8_t* Row(int y, std::vector<uint8_t>& scratch) const override {
        std::lock_guard<std::mutex> lock(mu_);
        scratch.resize(RowBytes());
        if (y < decoder_.next_row - kPngWindowRows || y >= decoder_.next_row) {
            if (y < decoder_.next_row - kPngWindowRows || !decoder_.png) Restart();
            while (ok_ && decoder_.next_row <= y)
                ok_ = NextPngRow(decoder_, Slot(decoder_.next_row));
        }
        if (ok_)
            std::memcpy(scratch.data(), Slot(y), RowBytes());
        else
            std::memset(scratch.data(), 255, RowBytes());  // a file that broke reads as lid
        return scratch.data();
    }

  private:
    size_t RowBytes() const { return static_cast<size_t>(Width()) * 3; }
    uint8_t* Slot(int row) const {
        return window_.data() + static_cast<size_t>(row % kPngWindowRows) * RowBytes();
    }
    void Restart() const {
        decoder_.Close();
        png_uint_32 w = 0, h = 0;
        ok_ = lseek(fd_, 0, SEEK_SET) == 0 && StartPng(decoder_, fd_, &w, &h) &&
              w == static_cast<png_uint_32>(Width()) && h == static_cast<png_uint_32>(Height());
    }

    int fd_;
    mutable std::mutex mu_;
    mutable PngDecoder decoder_;
    mutable std::vector<uint8_t> window_;
    mutable bool ok_ = true;
};

std::shared_ptr<const Document> OpenPng(int fd, uint64_t size, std::string* error) {
    auto read_at = [fd](uint64_t at, unsigned char* out, size_t n) {
        return pread(fd, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    };
    if (!PngEndsWhole(read_at, size)) {
        *error = kPngCutShort;
        return nullptr;
    }
    png_uint_32 w = 0, h = 0;
    {
        PngDecoder probe;
        if (lseek(fd, 0, SEEK_SET) != 0 || !StartPng(probe, fd, &w, &h)) return nullptr;
    }
    if (!SizeAccepted("PNG", static_cast<long>(w), static_cast<long>(h), error)) return nullptr;
    return std::make_shared<PngRows>(fd, static_cast<int>(w), static_cast<int>(h));
}

}  // namespace

std::shared_ptr<const Document> OpenRowDocument(const std::string& path, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    uint64_t size = 0;
    int fd = OpenRegular(path, &size, error);
    if (fd < 0) return nullptr;
    uint8_t magic[4] = {0};
    std::shared_ptr<const Document> doc;
    if (pread(fd, magic, sizeof magic, 0) == 4) {
        if (magic[0] == 'P' && (magic[1] == '5' || magic[1] == '6'))
            doc = OpenPnm(fd, size, error);
        else if (magic[0] == 0x89 && magic[1] == 'P' && magic[2] == 'N' && magic[3] == 'G')
            doc = OpenPng(fd, size, error);
    }
    if (!doc) close(fd);  // a document that owns it closes it
    return doc;
}

}  // namespace ktsim
