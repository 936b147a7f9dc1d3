// PDF, written here rather than through a PDF library: each page is one image drawn over the
// whole page, and its image stream is encoded while the lines arrive (JPEG for colour and gray,
// deflate for one-bit line art) and written straight into the file. A library that builds the
// document in memory (libharu keeps every image until the file is saved) would hold a
// 600-dpi page, 100 MB raw, and every page of a batch. Only the byte offsets of the objects
// are kept, for the cross-reference table at the end; a stream's length is written as an
// object after the stream, so the file is written front to back and may go to a pipe.
//
// Objects: 1 the catalogue and 2 the page tree, written last; per page four more: the image,
// its length, the page's content stream and the page.
#pragma once

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "byte_sink.h"
#include "image_info.h"

namespace ktscan_cli {

class PdfWriter {
  public:
    PdfWriter(FILE* out, int quality) : out_(out), quality_(quality) {}

    bool Begin(const ImageInfo& info) {
        info_ = info;
        if (offsets_.empty()) {
            offsets_.assign(3, 0);  // objects 0 (free), 1 and 2 get their offsets at the end
            if (!Put("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n")) return Failed();
        }
        image_object_ = StartObject();
        const bool lineart = info.kind == PixelKind::Lineart;
        char head[320];
        std::snprintf(head, sizeof head,
                      "<< /Type /XObject /Subtype /Image /Width %u /Height %u /ColorSpace %s "
                      "/BitsPerComponent %d /Filter %s /Length %zu 0 R >>\nstream\n",
                      info.width, info.height,
                      info.kind == PixelKind::Color ? "/DeviceRGB" : "/DeviceGray", lineart ? 1 : 8,
                      lineart ? "/FlateDecode" : "/DCTDecode", image_object_ + 1);
        if (!Put(head)) return Failed();
        stream_start_ = written_;
        ByteSink sink = [this](const uint8_t* data, size_t size) { return PutBytes(data, size); };
        if (lineart) {
            deflate_ = std::make_unique<DeflateEncoder>();
            if (!deflate_->Begin(sink)) return Failed(deflate_->Error());
        } else {
            jpeg_ = std::make_unique<JpegEncoder>();
            if (!jpeg_->Begin(info.width, info.height, info.kind == PixelKind::Color ? 3 : 1,
                              info.x_dpi, info.y_dpi, quality_, sink))
                return Failed(jpeg_->Error());
        }
        return true;
    }

    bool WriteRow(const uint8_t* row) {
        if (deflate_) return deflate_->Write(row, info_.LineBytes()) || Failed(deflate_->Error());
        return jpeg_->WriteRow(row) || Failed(jpeg_->Error());
    }

    bool EndPage() {
        if (deflate_ && !deflate_->Finish()) return Failed(deflate_->Error());
        if (jpeg_ && !jpeg_->Finish()) return Failed(jpeg_->Error());
        deflate_.reset();
        jpeg_.reset();
        const uint64_t length = written_ - stream_start_;
        if (!Put("\nendstream\nendobj\n")) return Failed();
        StartObject();
        if (!Put(std::to_string(length) + "\nendobj\n")) return Failed();
        // The page in points (1/72 inch), the image drawn over all of it.
        const double w = info_.width * 72.0 / info_.x_dpi, h = info_.height * 72.0 / info_.y_dpi;
        char content[128];
        std::snprintf(content, sizeof content, "q %.4f 0 0 %.4f 0 0 cm /Im0 Do Q\n", w, h);
        const size_t content_object = StartObject();
        if (!Put("<< /Length " + std::to_string(std::strlen(content)) + " >>\nstream\n" + content +
                 "endstream\nendobj\n"))
            return Failed();
        pages_.push_back(StartObject());
        char page[320];
        std::snprintf(page, sizeof page,
                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.4f %.4f] /Resources << "
                      "/XObject << /Im0 %zu 0 R >> >> /Contents %zu 0 R >>\nendobj\n",
                      w, h, image_object_, content_object);
        return Put(page) || Failed();
    }

    // Ends a page cut short (a failed or cancelled scan): its image stream is closed as it
    // stands and left out of the page tree, so the document keeps its complete pages only.
    bool AbandonPage() {
        if (!deflate_ && !jpeg_) return true;
        deflate_.reset();
        jpeg_.reset();
        const uint64_t length = written_ - stream_start_;
        if (!Put("\nendstream\nendobj\n")) return Failed();
        StartObject();
        return Put(std::to_string(length) + "\nendobj\n") || Failed();
    }

    bool Finish() {
        offsets_[2] = written_;
        std::string kids;
        for (size_t p : pages_) kids += std::to_string(p) + " 0 R ";
        if (!Put("2 0 obj\n<< /Type /Pages /Kids [ " + kids + "] /Count " +
                 std::to_string(pages_.size()) + " >>\nendobj\n"))
            return Failed();
        offsets_[1] = written_;
        if (!Put("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n")) return Failed();
        const uint64_t xref = written_;
        std::string table =
            "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n";
        for (size_t i = 1; i < offsets_.size(); ++i) {
            char entry[32];
            std::snprintf(entry, sizeof entry, "%010" PRIu64 " 00000 n \n", offsets_[i]);
            table += entry;
        }
        table += "trailer\n<< /Size " + std::to_string(offsets_.size()) +
                 " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        if (!Put(table)) return Failed();
        if (std::fflush(out_) != 0) return Failed();
        return true;
    }

    const std::string& Error() const { return error_; }

  private:
    std::string error_;
    size_t StartObject() {
        offsets_.push_back(written_);
        const size_t number = offsets_.size() - 1;
        Put(std::to_string(number) + " 0 obj\n");
        return number;
    }
    bool PutBytes(const uint8_t* data, size_t size) {
        if (bad_ || std::fwrite(data, 1, size, out_) != size) return !(bad_ = true);
        written_ += size;
        return true;
    }
    bool Put(const std::string& text) {
        return PutBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    bool Failed(const std::string& message = "") {
        if (error_.empty())
            error_ = message.empty()
                         ? std::string("writing the image failed: ") + std::strerror(errno)
                         : message;
        return false;
    }

    FILE* out_;
    int quality_;
    ImageInfo info_;
    uint64_t written_ = 0;
    bool bad_ = false;               // a write failed: the file is lost
    std::vector<uint64_t> offsets_;  // per object number
    std::vector<size_t> pages_;
    size_t image_object_ = 0;
    uint64_t stream_start_ = 0;
    std::unique_ptr<JpegEncoder> jpeg_;
    std::unique_ptr<DeflateEncoder> deflate_;
};

}  // namespace ktscan_cli
