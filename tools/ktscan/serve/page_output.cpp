/*
 * Encodes stored pages into a stdio stream. A PageImage does the turning and an ImageWriter the
 * encoding; WritePage and WriteDocument move the lines between them with Copy, while
 * WriteThumbnail picks single pixels with Sample. Copy ends one page and leaves Finish to its
 * caller, which lets one writer take a whole document. On failure the functions return false with
 * the reason, and part of the output may already have gone to the stream.
 */
#include "page_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "image_writer.h"
#include "page_image.h"

namespace ktscan_serve {

using ktscan_cli::Format;
using ktscan_cli::ImageInfo;
using ktscan_cli::ImageWriter;
using ktscan_cli::PixelKind;

namespace {

const char* Extension(Format f) {
    switch (f) {
        case Format::Png:
            return "png";
        case Format::Tiff:
            return "tif";
        case Format::Jpeg:
            return "jpg";
        case Format::Pdf:
            return "pdf";
        case Format::Pnm:
            break;
    }
    return "pnm";
}

// The result is false in both cases, so "step || Fail(...)" gives true for a good step, or false
// with the reason set.
bool Fail(const ImageWriter& writer, std::string* error) {
    *error = writer.Error().empty() ? "writing the image failed" : writer.Error();
    return false;
}

// The page's lines into `writer` (one page of it); with `ocr`, the words recognised on the
// page (as turned) go under its image.
bool Copy(PageImage& image, ImageWriter& writer, PageOcr* ocr, std::string* error) {
    if (!writer.Begin(image.Info())) return Fail(writer, error);
    ktscan_cli::OcrSpool spool;
    if (ocr && !ocr->Begin(spool, image.Info(), error)) return false;
    for (uint32_t y = 0; y < image.Info().height; ++y) {
        // Row may reuse its buffer at the next call, so both the writer and the spool get the line
        // within this pass.
        const uint8_t* row = image.Row(y);
        if (!writer.WriteRow(row)) return Fail(writer, error);
        if (ocr && !spool.Add(row)) {
            *error = "cannot write the page's copy for text recognition: " +
                     std::string(std::strerror(errno));
            return false;
        }
    }
    if (ocr) {
        ktscan_cli::PageText words;
        // The words are known only after the last line was added, and they must reach the writer
        // before EndPage closes the page.
        if (!ocr->Recognize(spool, &words, error)) return false;
        writer.SetPageText(std::move(words));
    }
    return writer.EndPage() || Fail(writer, error);
}

// The recogniser for `page`: only for a page scanned with text.
PageOcr* OcrFor(const StoredPage& page, PageOcr* ocr) { return page.record.ocr ? ocr : nullptr; }

}  // namespace

// The sink itself is the cookie and is not owned: it must outlive the stream, because fclose()
// still flushes buffered bytes into it.
FILE* OpenSinkStream(ktscan_cli::ByteSink* sink) {
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* data, size_t size) -> ssize_t {
        auto& s = *static_cast<ktscan_cli::ByteSink*>(cookie);
        return s(reinterpret_cast<const uint8_t*>(data), size) ? ssize_t(size) : -1;
    };
    return fopencookie(sink, "w", io);
}

std::string PageFileName(const PageRecord& page, size_t position) {
    return "page-" + std::to_string(position) + "." + Extension(page.format);
}

bool WritePage(const StoredPage& page, FILE* out, PageOcr* ocr, std::string* error) {
    PageImage image;
    if (!image.Open(page.path, page.record.turns, page.record.image.x_dpi, error)) return false;
    ImageWriter writer(page.record.format, out, page.record.jpeg_quality);
    // For the other formats this is null, so no copy is spooled and no recogniser is loaded.
    PageOcr* text = page.record.format == Format::Pdf ? OcrFor(page, ocr) : nullptr;
    return Copy(image, writer, text, error) && (writer.Finish() || Fail(writer, error));
}

bool WriteThumbnail(const StoredPage& page, uint32_t longest, FILE* out, std::string* error) {
    PageImage image;
    if (!image.Open(page.path, page.record.turns, page.record.image.x_dpi, error)) return false;
    const ImageInfo& full = image.Info();
    // A page of 2048 by 4096 with `longest` 256 gets scale 1/16 and becomes 128 by 256. The cap at
    // 1 keeps a small page from being enlarged.
    const double scale = std::min(1.0, double(longest) / double(std::max(full.width, full.height)));
    ImageInfo thumb;
    // Truncation could give 0 for a very narrow page: 10 pixels at scale 1/16 would be 0, and
    // become 1.
    thumb.width = std::max(1u, uint32_t(full.width * scale));
    thumb.height = std::max(1u, uint32_t(full.height * scale));
    // Line art becomes gray, as JPEG has no 1-bit pixels.
    thumb.kind = full.kind == PixelKind::Color ? PixelKind::Color : PixelKind::Gray;
    thumb.x_dpi = thumb.y_dpi = std::max(1u, uint32_t(full.x_dpi * scale));
    ImageWriter writer(Format::Jpeg, out, 80);
    if (!writer.Begin(thumb)) return Fail(writer, error);
    std::vector<uint8_t> row(thumb.LineBytes());
    const int channels = thumb.kind == PixelKind::Color ? 3 : 1;
    for (uint32_t y = 0; y < thumb.height; ++y) {
        const uint32_t sy = std::min(full.height - 1, uint32_t((y + 0.5) / scale));
        for (uint32_t x = 0; x < thumb.width; ++x) {
            uint8_t rgb[3];
            image.Sample(std::min(full.width - 1, uint32_t((x + 0.5) / scale)), sy, rgb);
            // For gray the three values are equal, and the first is copied.
            std::copy(rgb, rgb + channels, &row[size_t(x) * channels]);
        }
        if (!writer.WriteRow(row.data())) return Fail(writer, error);
    }
    return (writer.EndPage() && writer.Finish()) || Fail(writer, error);
}

bool WriteDocument(const std::vector<StoredPage>& pages, FILE* out, PageOcr* ocr,
                   std::string* error) {
    int quality = 1;
    for (const StoredPage& p : pages) quality = std::max(quality, p.record.jpeg_quality);
    ImageWriter writer(Format::Pdf, out, quality);
    for (const StoredPage& p : pages) {
        PageImage image;
        // `image` ends with each pass, so one page is mapped at a time however long the document
        // is.
        if (!image.Open(p.path, p.record.turns, p.record.image.x_dpi, error)) return false;
        if (!Copy(image, writer, OcrFor(p, ocr), error)) return false;
    }
    return writer.Finish() || Fail(writer, error);
}

}  // namespace ktscan_serve
