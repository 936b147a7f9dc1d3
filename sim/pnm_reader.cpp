/*
 * Reads a binary grey or RGB PNM image into 8-bit samples, keeping its channel count. The header
 * is parsed and checked against the file size before the pixel buffer is allocated, and the raster
 * is then converted row by row from where the header parser stopped.
 */
#include "image_readers.h"

namespace ktsim {

namespace {

// Reads one header number, skipping white space and '#' comments.
bool ReadNumber(FILE* f, long* out) {
    // End of file matches no loop below and fails the digit test, so a truncated header returns
    // false.
    int c = fgetc(f);
    for (;;) {
        while (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = fgetc(f);
        if (c != '#') break;
        while (c != '\n' && c != EOF) c = fgetc(f);
    }
    if (c < '0' || c > '9') return false;
    long v = 0;
    while (c >= '0' && c <= '9') {
        v = v * 10 + (c - '0');
        // Tested after each digit, so v can't overflow however long the number is.
        if (v > 1000000) return false;
        c = fgetc(f);
    }
    // Exactly one white-space byte ends the number (the last one precedes the raster).
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    *out = v;
    return true;
}

}  // namespace

// The stream must be at its start. On failure the image may be partly filled in, so callers must
// go by the return value.
bool ReadPnm(FILE* f, uint64_t file_size, Image* image, std::string* error) {
    int m0 = fgetc(f), m1 = fgetc(f);
    if (m0 != 'P' || (m1 != '5' && m1 != '6')) {
        *error = "not a binary PNM file (P5 or P6)";
        return false;
    }
    long w = 0, h = 0, maxval = 0;
    if (!ReadNumber(f, &w) || !ReadNumber(f, &h) || !ReadNumber(f, &maxval)) {
        *error = "malformed PNM header";
        return false;
    }
    if (!DocumentSizeAccepted("PNM", static_cast<uint64_t>(w), static_cast<uint64_t>(h), error))
        return false;
    if (maxval <= 0 || maxval > 65535) {
        *error = "PNM maxval " + std::to_string(maxval) + " is outside 1..65535";
        return false;
    }
    const int channels = m1 == '6' ? 3 : 1;
    const size_t samples = static_cast<size_t>(w) * h * channels;
    const size_t bytes_per = maxval > 255 ? 2 : 1;
    // The last ReadNumber consumed just the one separator, so this is the offset of the first
    // sample. If ftell fails, the raster counts as empty and the file is refused.
    const long header = ftell(f);
    const uint64_t raster = header < 0 || static_cast<uint64_t>(header) > file_size
                                ? 0
                                : file_size - static_cast<uint64_t>(header);
    // Done before the resize, so a short file with a huge header costs no memory. Bytes after the
    // raster are ignored.
    if (raster < samples * bytes_per) {
        *error = "PNM raster is shorter than its header says (" + std::to_string(w) + "x" +
                 std::to_string(h) + " needs " + std::to_string(samples * bytes_per) +
                 " bytes, the file holds " + std::to_string(raster) + ")";
        return false;
    }
    image->width = static_cast<int>(w);
    image->height = static_cast<int>(h);
    image->channels = channels;
    image->pixels.resize(samples);
    // Converted a row at a time: the raster is never held twice.
    const size_t row_samples = static_cast<size_t>(w) * channels;
    std::vector<uint8_t> raw(row_samples * bytes_per);
    for (long y = 0; y < h; ++y) {
        if (fread(raw.data(), 1, raw.size(), f) != raw.size()) {
            *error = "PNM raster is shorter than its header says";
            image->pixels.clear();
            return false;
        }
        uint8_t* dst = image->pixels.data() + static_cast<size_t>(y) * row_samples;
        for (size_t i = 0; i < row_samples; ++i) {
            // Two-byte samples are stored high byte first.
            long v = bytes_per == 2 ? (raw[2 * i] << 8) | raw[2 * i + 1] : raw[i];
            // Without this, a sample above maxval would exceed 255 after scaling and wrap in the
            // cast.
            if (v > maxval) v = maxval;
            // Adding half of maxval rounds to nearest: 512 of 1023 gives 131071 / 1023 = 128,
            // where plain division gives 127.
            dst[i] = static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
        }
    }
    return true;
}

}  // namespace ktsim
