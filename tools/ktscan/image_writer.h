// Encoders that take an image one line at a time, so a page is never held in memory: one of
// PNG, PNM, TIFF, JPEG and PDF (png_writer.h ... pdf_writer.h), chosen by the format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "image_info.h"
#include "options.h"
#include "page_text.h"

namespace ktscan_cli {

struct Raster;

// Whether this build writes `format` (the Windows build writes PNM and PNG only).
bool FormatBuilt(Format format);

class ImageWriter {
  public:
    // A writer of `format` to `out` (not owned; it must stay open until Finish()), named
    // `label` in its error messages.
    ImageWriter(Format format, FILE* out, int jpeg_quality, std::string label = "the image");
    // A writer that keeps one colour or gray page in memory (`into`, not owned).
    explicit ImageWriter(Raster* into);
    ~ImageWriter();
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;

    // Starts a page (writes the header); false on failure (see Error()). Only a writer that
    // takes several pages (PDF) is given more than one.
    bool Begin(const ImageInfo& info);
    // One line of info.LineBytes() bytes.
    bool WriteRow(const uint8_t* row);
    // The words recognised on the page, for a writer that keeps them (PDF: an invisible text
    // layer); given before EndPage().
    void SetPageText(PageText words);
    // Ends a page after its last line.
    bool EndPage();
    // Ends a page that will get no more lines: a writer of several pages (PDF) keeps its
    // complete pages and drops this one; the others have nothing to do.
    bool AbandonPage();
    // Completes the file (trailers, flush); the FILE stays open and owned by the caller.
    bool Finish();
    // What failed: the file and the system's reason (or the encoder's, when the system gave
    // none).
    const std::string& Error() const { return error_; }

    struct Encoder;

  private:
    template <typename F>
    bool Run(F&& step);
    std::unique_ptr<Encoder> encoder_;
    std::string label_;
    std::string error_;
};

}  // namespace ktscan_cli
