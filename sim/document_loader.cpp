#include <cstdio>
#include <memory>

#include "image_readers.h"

namespace ktsim {

std::shared_ptr<const Document> LoadDocument(const std::string& path, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    unsigned char magic[8] = {0};
    {
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) {
            *error = "cannot open " + path;
            return nullptr;
        }
        size_t n = fread(magic, 1, sizeof magic, f);
        fclose(f);
        if (n < 2) {
            *error = path + " is too short to be an image";
            return nullptr;
        }
    }
    Image img;
    bool ok;
    if (magic[0] == 0x89 && magic[1] == 'P' && magic[2] == 'N' && magic[3] == 'G')
        ok = ReadPng(path, &img, error);
    else if (magic[0] == 'P' && (magic[1] == '5' || magic[1] == '6'))
        ok = ReadPnm(path, &img, error);
    else {
        *error = path + " is neither PNG nor binary PNM (P5/P6)";
        return nullptr;
    }
    if (!ok) return nullptr;
    auto doc = MakeImageDocument(std::move(img));
    if (!doc) *error = "image has an unusable layout";
    return doc;
}

}  // namespace ktsim
