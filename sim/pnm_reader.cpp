#include <cstdio>
#include <memory>

#include "image_readers.h"

namespace ktsim {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// Reads one header number, skipping white space and '#' comments.
bool ReadNumber(FILE* f, long* out) {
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
        if (v > 1000000) return false;
        c = fgetc(f);
    }
    // Exactly one white-space byte ends the number (the last one precedes the raster).
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    *out = v;
    return true;
}

}  // namespace

bool ReadPnm(const std::string& path, Image* image, std::string* error) {
    std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "rb"));
    if (!f) {
        *error = "cannot open " + path;
        return false;
    }
    int m0 = fgetc(f.get()), m1 = fgetc(f.get());
    if (m0 != 'P' || (m1 != '5' && m1 != '6')) {
        *error = "not a binary PNM file (P5 or P6)";
        return false;
    }
    long w = 0, h = 0, maxval = 0;
    if (!ReadNumber(f.get(), &w) || !ReadNumber(f.get(), &h) || !ReadNumber(f.get(), &maxval)) {
        *error = "malformed PNM header";
        return false;
    }
    if (w <= 0 || h <= 0 || w > kMaxDocumentSide || h > kMaxDocumentSide) {
        *error = "PNM size " + std::to_string(w) + "x" + std::to_string(h) + " is outside 1.." +
                 std::to_string(kMaxDocumentSide);
        return false;
    }
    if (maxval <= 0 || maxval > 65535) {
        *error = "PNM maxval " + std::to_string(maxval) + " is outside 1..65535";
        return false;
    }
    int channels = m1 == '6' ? 3 : 1;
    size_t samples = static_cast<size_t>(w) * h * channels;
    size_t bytes_per = maxval > 255 ? 2 : 1;
    std::vector<uint8_t> raw(samples * bytes_per);
    if (fread(raw.data(), 1, raw.size(), f.get()) != raw.size()) {
        *error = "PNM raster is shorter than its header says";
        return false;
    }
    image->width = static_cast<int>(w);
    image->height = static_cast<int>(h);
    image->channels = channels;
    image->pixels.resize(samples);
    for (size_t i = 0; i < samples; ++i) {
        long v = bytes_per == 2 ? (raw[2 * i] << 8) | raw[2 * i + 1] : raw[i];
        if (v > maxval) v = maxval;
        image->pixels[i] = static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
    }
    return true;
}

}  // namespace ktsim
