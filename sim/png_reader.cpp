#include <png.h>

#include <cstring>

#include "image_readers.h"

namespace ktsim {

namespace {

// Deflate expands its input at most about 1032 times; a PNG row holds 8 pixels per byte at
// the least (1-bit samples), each decoded to at least one byte. An image that claims more
// decoded bytes than that of the file's size cannot be complete.
constexpr uint64_t kMaxInflation = 1032 * 8;

}  // namespace

// libpng's readers take the rows of a file cut short as blank (the simplified reader calls that
// a warning): a document cut short is refused instead, as a short PNM is, by walking the chunk
// frames up to the end chunk (IEND). Each step moves on by at least one frame.
bool PngEndsWhole(const std::function<bool(uint64_t, unsigned char*, size_t)>& read_at,
                  uint64_t file_size) {
    constexpr uint64_t kSignature = 8, kChunkFrame = 12;  // length, type, CRC
    for (uint64_t at = kSignature; at + kChunkFrame <= file_size;) {
        unsigned char head[8];
        if (!read_at(at, head, sizeof head)) return false;
        const uint64_t length = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) |
                                (uint64_t{head[2]} << 8) | head[3];
        if (at + kChunkFrame + length > file_size) return false;
        if (std::memcmp(head + 4, "IEND", 4) == 0) return true;
        at += kChunkFrame + length;
    }
    return false;
}

bool ReadPng(FILE* file, uint64_t file_size, Image* rgb, std::string* error) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&img, file)) {
        *error = std::string("cannot read PNG: ") + img.message;
        return false;
    }
    if (!DocumentSizeAccepted("PNG", img.width, img.height, error)) {
        png_image_free(&img);
        return false;
    }
    const uint64_t pixels = static_cast<uint64_t>(img.width) * img.height;
    if (pixels > (file_size + 1024) * kMaxInflation) {
        *error = "PNG claims " + std::to_string(img.width) + "x" + std::to_string(img.height) +
                 " pixels, more than its " + std::to_string(file_size) + " bytes can hold";
        png_image_free(&img);
        return false;
    }
    img.format = PNG_FORMAT_RGB;
    rgb->width = static_cast<int>(img.width);
    rgb->height = static_cast<int>(img.height);
    rgb->channels = 3;
    rgb->pixels.assign(PNG_IMAGE_SIZE(img), 0);
    // Transparent pixels are composed on the white lid.
    png_color white{255, 255, 255};
    if (!png_image_finish_read(&img, &white, rgb->pixels.data(), 0, nullptr)) {
        *error = std::string("cannot decode PNG: ") + img.message;
        png_image_free(&img);
        rgb->pixels.clear();
        return false;
    }
    auto read_at = [file](uint64_t at, unsigned char* out, size_t n) {
        return fseeko(file, static_cast<off_t>(at), SEEK_SET) == 0 && fread(out, 1, n, file) == n;
    };
    if (!PngEndsWhole(read_at, file_size)) {
        *error = kPngCutShort;
        rgb->pixels.clear();
        return false;
    }
    return true;
}

}  // namespace ktsim
