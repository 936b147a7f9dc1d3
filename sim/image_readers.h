// Readers of the document file formats, from an open file of known size (a regular file, or
// memory in the fuzz targets). Each checks what the header claims against the bytes the file
// holds and against the largest document accepted before it allocates anything, and returns
// false with the reason in `error`.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "document.h"

namespace ktsim {

// The largest document accepted: twice the glass each way (5104 x 7016 pixels at 600 dpi). A
// sheet larger than that is no page for this scanner, and its pixels would cost memory for
// nothing the sensor can see.
constexpr int kMaxDocumentColumns = 2 * 5104;
constexpr int kMaxDocumentRows = 2 * 7016;

// `file` is positioned at its start; `file_size` is its length in bytes.
bool ReadPng(FILE* file, uint64_t file_size, Image* rgb, std::string* error);
bool ReadPnm(FILE* file, uint64_t file_size, Image* image, std::string* error);

// Whether a PNG of `file_size` bytes holds its chunks whole up to its end chunk; `read_at` reads
// n bytes at an offset, false when it cannot.
bool PngEndsWhole(const std::function<bool(uint64_t, unsigned char*, size_t)>& read_at,
                  uint64_t file_size);
inline constexpr char kPngCutShort[] =
    "PNG is shorter than its image: the file ends before its end chunk (IEND)";

// True when a document of `width` x `height` pixels is within the limits above; otherwise
// false with `error` naming the size and the limits.
bool DocumentSizeAccepted(const char* format, uint64_t width, uint64_t height, std::string* error);

}  // namespace ktsim
