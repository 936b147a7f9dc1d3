/*
 * Parses a binary PNM in one pass: the magic, the header numbers, then rows turned into 8-bit
 * samples. The header reads share one stream position, so their order must follow the file. A
 * failure is told through the error field, and the picture returned with it may already hold sizes
 * or rows.
 */
#include "picture.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace cli_test {

Picture ReadPnm(const std::string& path) {
    Picture pic;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    in >> magic;
    auto next = [&in]() {
        long v = -1;
        for (;;) {
            in >> std::ws;
            if (in.peek() == '#') {
                std::string comment;
                std::getline(in, comment);
                continue;
            }
            in >> v;
            return v;
        }
    };
    const bool bitmap = magic == "P4";
    if (magic != "P4" && magic != "P5" && magic != "P6") {
        pic.error = "not a binary PNM: '" + magic + "'";
        return pic;
    }
    pic.width = static_cast<uint32_t>(next());
    pic.height = static_cast<uint32_t>(next());
    long maxval = bitmap ? 1 : next();
    // Skipping more than one byte would eat samples whose value happens to be that of white space.
    in.get();  // the single white space before the data
    pic.channels = magic == "P6" ? 3 : 1;
    pic.bit_depth = bitmap ? 1 : 8;
    if (!bitmap && maxval != 255) {
        pic.error = "maxval " + std::to_string(maxval);
        return pic;
    }
    // P4 rows are padded to whole bytes: a width of 10 takes (10 + 7) / 8 = 2 bytes, and the last
    // 6 bits are ignored.
    const size_t row_bytes = bitmap ? (pic.width + 7) / 8 : size_t{pic.width} * pic.channels;
    std::vector<uint8_t> row(row_bytes);
    pic.pixels.resize(size_t{pic.width} * pic.height * pic.channels);
    for (uint32_t y = 0; y < pic.height; ++y) {
        in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row_bytes));
        if (!in) {
            pic.error = "the data end early at line " + std::to_string(y);
            return pic;
        }
        uint8_t* out = pic.pixels.data() + size_t{y} * pic.width * pic.channels;
        if (bitmap)  // 1 is black
            for (uint32_t x = 0; x < pic.width; ++x)
                out[x] = ((row[x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
        else
            std::memcpy(out, row.data(), row_bytes);
    }
    if (in.peek() != EOF) pic.error = "bytes after the image data";
    return pic;
}

}  // namespace cli_test
