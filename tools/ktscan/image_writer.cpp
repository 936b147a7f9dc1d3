/*
 * Gives the tool one interface to several image encoders. The constructor picks one and builds it
 * inside a variant; Begin, WriteRow, EndPage, AbandonPage and Finish are then forwarded to it in
 * whatever order the caller uses. They go through Run, which turns a false result into the message
 * in error_.
 */
#include "image_writer.h"

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include "pnm_writer.h"
#include "raster.h"
// The formats that need libpng, libtiff and libjpeg: not in the Windows build, whose toolchain
// has none of them; there PNG is written on zlib alone.
#if KTSCAN_CLI_LIBRARY_FORMATS
#include "jpeg_writer.h"
#include "pdf_writer.h"
#include "png_writer.h"
#include "tiff_writer.h"
#else
#include "zlib_png_writer.h"
#endif

namespace ktscan_cli {

struct ImageWriter::Encoder {
    // Built in place (the writers own library handles and do not move); monostate only until
    // the constructor has chosen.
    std::variant<std::monostate, PnmWriter, RasterWriter,
#if KTSCAN_CLI_LIBRARY_FORMATS
                 PngWriter, TiffWriter, JpegWriter, PdfWriter
#else
                 ZlibPngWriter
#endif
                 >
        writer;

    Encoder(Format format, FILE* out, [[maybe_unused]] int quality) {
#if KTSCAN_CLI_LIBRARY_FORMATS
        switch (format) {
            case Format::Png:
                writer.emplace<PngWriter>(out);
                return;
            case Format::Tiff:
                writer.emplace<TiffWriter>(out);
                return;
            case Format::Jpeg:
                writer.emplace<JpegWriter>(out, quality);
                return;
            case Format::Pdf:
                writer.emplace<PdfWriter>(out, quality);
                return;
            case Format::Pnm:
                break;
        }
#else
        // Any format other than PNG ends up as PNM below, so a caller must ask FormatBuilt first:
        // in this build a TIFF request would get PNM bytes.
        if (format == Format::Png) {
            writer.emplace<ZlibPngWriter>(out);
            return;
        }
#endif
        writer.emplace<PnmWriter>(out);
    }

    explicit Encoder(Raster* into) { writer.emplace<RasterWriter>(into); }

    template <typename F>
    bool Do(F&& f) {
        return std::visit(
            [&](auto& w) {
                // The branch must be constexpr: monostate has none of the encoders' methods, so
                // f(w) would not compile for it.
                if constexpr (std::is_same_v<std::decay_t<decltype(w)>, std::monostate>)
                    return false;
                else
                    return f(w);
            },
            writer);
    }
};

// For x = 9 the bit is in byte 1, shifted down by 7 - 1 = 6. The buffers must not overlap, since
// writing gray in place would destroy bits not yet read.
void ExpandLineart(const uint8_t* bits, uint32_t width, uint8_t* gray) {
    for (uint32_t x = 0; x < width; ++x) gray[x] = ((bits[x / 8] >> (7 - x % 8)) & 1) ? 255 : 0;
}

bool FormatBuilt(Format format) {
#if KTSCAN_CLI_LIBRARY_FORMATS
    (void)format;
    return true;
#else
    return format == Format::Pnm || format == Format::Png;
#endif
}

ImageWriter::ImageWriter(Format format, FILE* out, int jpeg_quality, std::string label)
    : encoder_(std::make_unique<Encoder>(format, out, jpeg_quality)), label_(std::move(label)) {}

ImageWriter::ImageWriter(Raster* into)
    : encoder_(std::make_unique<Encoder>(into)), label_("the image") {}

// Defined here, where Encoder is complete, because unique_ptr needs the full type to delete it.
ImageWriter::~ImageWriter() = default;

// The encoders stop at the first failed write with errno as the system left it: that is the
// reason given, with the name of the file.
template <typename F>
bool ImageWriter::Run(F&& step) {
    // Cleared so that a value left by an earlier call is not given as the reason.
    errno = 0;
    if (encoder_->Do(step)) return true;
    // Saved at once, as the string work below may change errno. If it is still zero, the encoder's
    // own Error() supplies the reason.
    const int why = errno;
    std::string reason = why != 0 ? std::strerror(why) : "";
    if (reason.empty()) {
        reason = std::visit(
            [](const auto& w) -> std::string {
                if constexpr (std::is_same_v<std::decay_t<decltype(w)>, std::monostate>)
                    return "no encoder";
                else
                    return w.Error();
            },
            encoder_->writer);
    }
    error_ = "writing " + label_ + " failed: " + reason;
    return false;
}

bool ImageWriter::Begin(const ImageInfo& info) {
    return Run([&](auto& w) { return w.Begin(info); });
}
bool ImageWriter::WriteRow(const uint8_t* row) {
    return Run([&](auto& w) { return w.WriteRow(row); });
}
// An encoder without SetPageText drops the words. This bypasses Run, so error_ stays as it was.
void ImageWriter::SetPageText(PageText words) {
    encoder_->Do([&](auto& w) {
        if constexpr (requires { w.SetPageText(std::move(words)); })
            w.SetPageText(std::move(words));
        return true;
    });
}
bool ImageWriter::EndPage() {
    return Run([](auto& w) { return w.EndPage(); });
}
// An encoder without AbandonPage does nothing here, and that counts as success.
bool ImageWriter::AbandonPage() {
    return Run([](auto& w) {
        if constexpr (requires { w.AbandonPage(); })
            return w.AbandonPage();
        else
            return true;
    });
}
bool ImageWriter::Finish() {
    return Run([](auto& w) { return w.Finish(); });
}

}  // namespace ktscan_cli
