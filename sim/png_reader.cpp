#include <png.h>

#include <cstring>

#include "image_readers.h"

namespace ktsim {

bool ReadPng(const std::string& path, Image* rgb, std::string* error) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        *error = std::string("cannot read PNG: ") + img.message;
        return false;
    }
    if (img.width == 0 || img.height == 0 || img.width > kMaxDocumentSide ||
        img.height > kMaxDocumentSide) {
        png_image_free(&img);
        *error = "PNG size " + std::to_string(img.width) + "x" + std::to_string(img.height) +
                 " is outside 1.." + std::to_string(kMaxDocumentSide);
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
    return true;
}

}  // namespace ktsim
