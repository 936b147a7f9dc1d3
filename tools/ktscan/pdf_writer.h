// PDF, written here rather than through a PDF library: each page is one image drawn over the
// whole page, and its image stream is encoded while the lines arrive (JPEG for colour and gray,
// deflate for one-bit line art) and written straight into the file. A library that builds the
// document in memory (libharu keeps every image until the file is saved) would hold a
// 600-dpi page, 100 MB raw, and every page of a batch. Only the byte offsets of the objects
// are kept, for the cross-reference table at the end; a stream's length is written as an
// object after the stream, so the file is written front to back and may go to a pipe.
//
// Objects: 1 the catalogue and 2 the page tree, written last; per page four more: the image,
// its length, the page's content stream and the page; and before the first page with a text
// layer, the four objects of its font.
//
// A searchable page carries the recognised words as invisible text (render mode 3) in a font
// with no glyphs of its own (none is drawn): a two-byte code per character, the character's
// Unicode value (its ToUnicode map is the identity), each 0.5 em wide, reaching 0.8 em above the
// baseline and 0.2 em below. A word's size and horizontal scaling are chosen so that its text
// box is exactly the box of its ink, where a reader finds and selects it. The font's four
// objects are written once, before the first page with text.

#pragma once

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "byte_sink.h"
#include "image_info.h"
#include "page_text.h"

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
        char image[128];
        std::snprintf(image, sizeof image, "q %.4f 0 0 %.4f 0 0 cm /Im0 Do Q\n", w, h);
        const std::string content = image + TextLayer(h);
        const size_t content_object = StartObject();
        if (!Put("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                 "endstream\nendobj\n"))
            return Failed();
        std::string fonts;
        if (!text_.empty()) {
            if (font_object_ == 0 && !WriteTextFont()) return Failed();
            fonts = "/Font << /F1 " + std::to_string(font_object_) + " 0 R >> ";
        }
        text_.clear();
        pages_.push_back(StartObject());
        char page[320];
        std::snprintf(page, sizeof page,
                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.4f %.4f] /Resources << "
                      "/XObject << /Im0 %zu 0 R >> %s>> /Contents %zu 0 R >>\nendobj\n",
                      w, h, image_object_, fonts.c_str(), content_object);
        return Put(page) || Failed();
    }

    // The words of the page being written, laid under its image as invisible text; given
    // before EndPage().
    void SetPageText(PageText words) { text_ = std::move(words); }

    // Ends a page cut short (a failed or cancelled scan): its image stream is closed as it
    // stands and left out of the page tree, so the document keeps its complete pages only.
    bool AbandonPage() {
        text_.clear();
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
    // A word's text as a PDF string of two-byte codes, one per character (outside the basic
    // plane: the replacement character).
    static std::string PdfString(const std::string& utf8, size_t* glyphs) {
        std::string out = "<";
        *glyphs = 0;
        for (size_t i = 0; i < utf8.size();) {
            const unsigned char c = static_cast<unsigned char>(utf8[i]);
            const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
            unsigned code = len == 1 ? c : len == 2 ? c & 0x1Fu : len == 3 ? c & 0x0Fu : c & 0x07u;
            bool valid = i + len <= utf8.size() && (len == 1 || (c & 0xC0) == 0xC0);
            for (size_t k = 1; valid && k < len; ++k) {
                const unsigned char t = static_cast<unsigned char>(utf8[i + k]);
                valid = (t & 0xC0) == 0x80;
                code = (code << 6) | (t & 0x3Fu);
            }
            i += valid ? len : 1;
            if (!valid || code > 0xFFFF || (code >= 0xD800 && code <= 0xDFFF) || code < 0x20)
                code = 0xFFFD;
            char b[8];
            std::snprintf(b, sizeof b, "%04X", code);
            out += b;
            ++*glyphs;
        }
        return out + ">";
    }

    // The text font: Type 0 over a CID font without glyphs, and its identity ToUnicode map
    // (a range per high byte, surrogates left out, at most 100 ranges a block).
    bool WriteTextFont() {
        font_object_ = StartObject();
        auto ref = [&](int k) { return std::to_string(font_object_ + k) + " 0 R"; };
        if (!Put("<< /Type /Font /Subtype /Type0 /BaseFont /GlyphLessFont /Encoding /Identity-H "
                 "/DescendantFonts [" +
                 ref(1) + "] /ToUnicode " + ref(3) + " >>\nendobj\n"))
            return false;
        StartObject();
        if (!Put("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /GlyphLessFont /CIDSystemInfo "
                 "<< /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor " +
                 ref(2) + " /DW 500 /CIDToGIDMap /Identity >>\nendobj\n"))
            return false;
        StartObject();
        if (!Put("<< /Type /FontDescriptor /FontName /GlyphLessFont /Flags 5 /FontBBox [0 -200 "
                 "500 800] /ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 800 /StemV 80 "
                 ">>\nendobj\n"))
            return false;
        std::vector<int> high;
        for (int h = 0; h < 256; ++h)
            if (h < 0xD8 || h > 0xDF) high.push_back(h);
        std::string cmap =
            "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CIDSystemInfo << "
            "/Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n/CMapName /Adobe-Identity-UCS "
            "def\n/CMapType 2 def\n1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
        for (size_t i = 0; i < high.size(); i += 100) {
            const size_t count = std::min<size_t>(100, high.size() - i);
            cmap += std::to_string(count) + " beginbfrange\n";
            for (size_t k = i; k < i + count; ++k) {
                char range[32];
                std::snprintf(range, sizeof range, "<%02X00> <%02XFF> <%02X00>\n", high[k], high[k],
                              high[k]);
                cmap += range;
            }
            cmap += "endbfrange\n";
        }
        cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
        StartObject();
        return Put("<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap +
                   "endstream\nendobj\n");
    }

    // The text layer for a page `page_h` points high.
    std::string TextLayer(double page_h) const {
        constexpr double kAscent = 0.8, kDescent = 0.2, kAdvance = 0.5;  // the text font, in em
        std::string layer;
        for (const PageWord& word : text_) {
            size_t glyphs = 0;
            const std::string text = PdfString(word.text, &glyphs);
            const double left = word.left * 72, right = word.right * 72;
            const double top = word.top * 72, bottom = word.bottom * 72;
            if (glyphs == 0 || right <= left || bottom <= top) continue;
            const double size = (bottom - top) / (kAscent + kDescent);
            const double baseline = page_h - (bottom - kDescent * size);
            const double scale = 100 * (right - left) / (glyphs * kAdvance * size);
            char b[160];
            std::snprintf(b, sizeof b, "BT 3 Tr /F1 %.3f Tf %.3f Tz 1 0 0 1 %.3f %.3f Tm ", size,
                          scale, left, baseline);
            layer += b + text + " Tj ET\n";
        }
        return layer;
    }

    std::string error_;
    PageText text_;
    size_t font_object_ = 0;  // the text font, once written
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
