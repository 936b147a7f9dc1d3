// TIFF through libtiff, compressed strip by strip as the lines arrive: deflate with the
// horizontal predictor for RGB and gray, CCITT group 4 for line art (stored min-is-white, the
// fax convention, so the driver's bits are inverted), with the resolution tags. libtiff needs to
// seek, so when the output is not a seekable file (a pipe), the image goes to an unlinked temporary
// file that is copied out at the end.
#pragma once

#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "image_info.h"

namespace ktscan_cli {

class TiffWriter {
  public:
    explicit TiffWriter(FILE* out) : out_(out) {}
    ~TiffWriter() {
        if (tif_) TIFFClose(tif_);
        if (spool_) std::fclose(spool_);
    }
    TiffWriter(const TiffWriter&) = delete;
    TiffWriter& operator=(const TiffWriter&) = delete;

    bool Begin(const ImageInfo& image) {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        std::fflush(out_);
        int fd = fileno(out_);
        if (lseek(fd, 0, SEEK_CUR) < 0 || ftell(out_) != 0) {
            spool_ = std::tmpfile();
            if (!spool_) return Failed("creating a temporary file failed");
            fd = fileno(spool_);
        }
        // libtiff closes what it opened: give it its own descriptor.
        int own = dup(fd);
        if (own < 0) return Failed("duplicating the output descriptor failed");
        tif_ = TIFFFdOpen(own, "ktscan", "w");
        if (!tif_) {
            close(own);
            return Failed("libtiff could not open the output");
        }
        row_ = 0;
        const bool colour = image.kind == PixelKind::Color;
        const bool lineart = image.kind == PixelKind::Lineart;
        if (lineart) inverted_.resize(image.LineBytes());
        TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, image.width);
        TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, image.height);
        TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, colour ? 3 : 1);
        TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, image.kind == PixelKind::Lineart ? 1 : 8);
        TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC,
                     colour    ? PHOTOMETRIC_RGB
                     : lineart ? PHOTOMETRIC_MINISWHITE
                               : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        if (lineart) {
            TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        } else {
            TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
            TIFFSetField(tif_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        }
        TIFFSetField(tif_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        TIFFSetField(tif_, TIFFTAG_XRESOLUTION, static_cast<float>(image.x_dpi));
        TIFFSetField(tif_, TIFFTAG_YRESOLUTION, static_cast<float>(image.y_dpi));
        TIFFSetField(tif_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tif_, TIFFTAG_SOFTWARE, "ktscan");
        TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif_, 0));
        return true;
    }

    bool WriteRow(const uint8_t* row) {
        uint8_t* data = const_cast<uint8_t*>(row);
        if (!inverted_.empty()) {
            for (size_t i = 0; i < inverted_.size(); ++i)
                inverted_[i] = static_cast<uint8_t>(~row[i]);
            data = inverted_.data();
        }
        if (TIFFWriteScanline(tif_, data, row_++, 0) != 1)
            return Failed("writing a TIFF line failed");
        return true;
    }

    bool EndPage() { return true; }

    bool Finish() {
        TIFF* t = tif_;
        tif_ = nullptr;
        // TIFFClose reports nothing: flush the last strip and the directory first, so that a
        // failed write is not taken for a finished file.
        const bool flushed = TIFFFlush(t) == 1;
        const int why = errno;
        TIFFClose(t);  // closes libtiff's descriptor
        if (!flushed) {
            errno = why;
            return Failed(std::string("writing the image failed: ") + std::strerror(errno));
        }
        if (spool_) {
            std::rewind(spool_);
            char buffer[65536];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, spool_)) > 0)
                if (std::fwrite(buffer, 1, n, out_) != n)
                    return Failed(std::string("writing the image failed: ") + std::strerror(errno));
        } else if (std::fseek(out_, 0, SEEK_END) != 0) {
            return Failed("seeking the output failed");
        }
        if (std::fflush(out_) != 0)
            return Failed(std::string("writing the image failed: ") + std::strerror(errno));
        return true;
    }

    const std::string& Error() const { return error_; }

  private:
    std::string error_;
    bool Failed(std::string message) {
        error_ = std::move(message);
        return false;
    }
    FILE* out_;
    FILE* spool_ = nullptr;
    TIFF* tif_ = nullptr;
    uint32_t row_ = 0;
    std::vector<uint8_t> inverted_;  // line art: one line, 1 = black
};

}  // namespace ktscan_cli
