/*
 * Maps a stored anymap read-only, checks its header against the file's length and gives its pixels
 * back turned. Open has to succeed first: it sets the mapping, both sizes and the line buffer,
 * which the other calls use without a check. Sample, and Row for a turned page, find the stored
 * pixel through Source, so the turning rule lives in one place. The two free header functions
 * share ReadHeader and differ in whether the pixels must be present too.
 */
#include "page_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ktscan_serve {

using ktscan_cli::ImageInfo;
using ktscan_cli::PixelKind;

namespace {

// Skips white space and '#' comments; reads one decimal number.
bool HeaderNumber(const uint8_t* data, size_t size, size_t* at, uint32_t* value) {
    for (;;) {
        while (*at < size && std::strchr(" \t\r\n", data[*at]) && data[*at]) ++*at;
        if (*at < size && data[*at] == '#') {
            while (*at < size && data[*at] != '\n') ++*at;
            continue;
        }
        break;
    }
    uint64_t v = 0;
    size_t digits = 0;
    // At most nine digits are taken, so the value fits 32 bits: 999999999 is below 4294967295.
    while (*at < size && data[*at] >= '0' && data[*at] <= '9' && digits < 9) {
        v = v * 10 + (data[*at] - '0');
        ++*at;
        ++digits;
    }
    *value = static_cast<uint32_t>(v);
    // Zero is refused as well, so a page is at least 1 by 1 and the "- 1 - x" terms in Source
    // cannot wrap for a position inside it.
    return digits > 0 && v > 0;
}

}  // namespace

namespace {

// The header's fields: the kind and size; false while it is not complete.
bool ReadHeader(const uint8_t* data, size_t size, ImageInfo* info, size_t* header) {
    if (size < 2 || data[0] != 'P' || data[1] < '4' || data[1] > '6') return false;
    info->kind = data[1] == '6'   ? PixelKind::Color
                 : data[1] == '5' ? PixelKind::Gray
                                  : PixelKind::Lineart;
    // For "P5 12 8 255" and a line feed, the numbers end at offset 11 and the pixels start at 12.
    // P4 has no maximum value, so only two numbers are read for it.
    size_t at = 2;
    uint32_t maxval = 1;
    if (!HeaderNumber(data, size, &at, &info->width) ||
        !HeaderNumber(data, size, &at, &info->height))
        return false;
    if (info->kind != PixelKind::Lineart &&
        (!HeaderNumber(data, size, &at, &maxval) || maxval != 255))
        return false;
    if (at >= size) return false;  // the number may go on
    *header = at + 1;              // the single white-space character before the pixels
    return true;
}

}  // namespace

bool AnymapHeaderSize(const uint8_t* data, size_t size, size_t* header) {
    // The pixels are not looked at, so the first bytes of an image are enough here.
    ImageInfo info;
    return ReadHeader(data, size, &info, header);
}

bool ParseAnymap(const uint8_t* data, size_t size, ImageInfo* info, size_t* pixels_offset) {
    if (!ReadHeader(data, size, info, pixels_offset)) return false;
    // The header ends within `size`, so the subtraction cannot wrap, and the product is made in 64
    // bits. Bytes after the last line are accepted.
    return uint64_t(info->LineBytes()) * info->height <= size - *pixels_offset;
}

PageImage::~PageImage() {
    if (map_) munmap(const_cast<uint8_t*>(map_), map_size_);
}

bool PageImage::Open(const std::string& path, int turns, uint32_t dpi, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *error = "cannot open the page: " + std::string(std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        *error = "the page's file is empty";
        return false;
    }
    void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (map == MAP_FAILED) {
        *error = "cannot read the page: " + std::string(std::strerror(errno));
        return false;
    }
    // Set before the header is parsed, so that the destructor unmaps a file that turns out
    // damaged.
    map_ = static_cast<const uint8_t*>(map);
    map_size_ = size_t(st.st_size);
    size_t offset = 0;
    if (!ParseAnymap(map_, map_size_, &stored_, &offset)) {
        *error = "the page's file is damaged";
        return false;
    }
    // The anymap holds no resolution, so the caller supplies it.
    stored_.x_dpi = stored_.y_dpi = dpi;
    pixels_ = map_ + offset;
    stored_line_ = stored_.LineBytes();
    // Wraps whole turns: 5 becomes 1 and -1 becomes 3.
    turns_ = turns & 3;
    turned_ = stored_;
    if (turns_ % 2) std::swap(turned_.width, turned_.height);
    row_.assign(turned_.LineBytes(), 0);
    return true;
}

// Example for one turn of a page stored 4 wide and 3 high: the turned page is 3 by 4, its (0, 0)
// comes from the stored (0, 2) and its (2, 0) from the stored (0, 0).
void PageImage::Source(uint32_t x, uint32_t y, uint32_t* sx, uint32_t* sy) const {
    const uint32_t w = stored_.width, h = stored_.height;
    switch (turns_) {
        case 0:
            *sx = x, *sy = y;
            break;
        case 1:
            *sx = y, *sy = h - 1 - x;
            break;  // clockwise: the left edge becomes the top
        case 2:
            *sx = w - 1 - x, *sy = h - 1 - y;
            break;
        default:
            *sx = w - 1 - y, *sy = x;
            break;
    }
}

uint8_t PageImage::Bit(uint32_t sx, uint32_t sy) const {
    // The anymap stores 1 = black.
    const uint8_t byte = pixels_[size_t(sy) * stored_line_ + sx / 8];
    // The leftmost pixel is the highest bit: sx = 10 is in byte 1, shifted down by 5.
    return ((byte >> (7 - sx % 8)) & 1) ^ 1;
}

// The result points into the mapping or into row_, which the next call may overwrite, so a line
// has to be used before the next is asked for.
const uint8_t* PageImage::Row(uint32_t y) {
    if (turns_ == 0) {
        const uint8_t* src = pixels_ + size_t(y) * stored_line_;
        if (stored_.kind != PixelKind::Lineart) return src;
        for (uint32_t i = 0; i < stored_line_; ++i) row_[i] = uint8_t(~src[i]);
        // Inverting also set the unused bits past the width. For width 10 the mask is 0xC0, so
        // they end as 0, as they do for a turned page.
        if (stored_.width % 8) row_[stored_line_ - 1] &= uint8_t(0xFF << (8 - stored_.width % 8));
        return row_.data();
    }
    const int channels = stored_.kind == PixelKind::Color ? 3 : 1;
    // The loop only sets bits, so those of the line before must go first.
    if (stored_.kind == PixelKind::Lineart) std::fill(row_.begin(), row_.end(), 0);
    for (uint32_t x = 0; x < turned_.width; ++x) {
        uint32_t sx, sy;
        Source(x, y, &sx, &sy);
        if (stored_.kind == PixelKind::Lineart) {
            row_[x / 8] |= uint8_t(Bit(sx, sy) << (7 - x % 8));
        } else {
            const uint8_t* p = pixels_ + size_t(sy) * stored_line_ + size_t(sx) * channels;
            std::memcpy(&row_[size_t(x) * channels], p, channels);
        }
    }
    return row_.data();
}

void PageImage::Sample(uint32_t x, uint32_t y, uint8_t rgb[3]) const {
    uint32_t sx, sy;
    Source(x, y, &sx, &sy);
    if (stored_.kind == PixelKind::Lineart) {
        rgb[0] = rgb[1] = rgb[2] = Bit(sx, sy) ? 255 : 0;
    } else if (stored_.kind == PixelKind::Gray) {
        rgb[0] = rgb[1] = rgb[2] = pixels_[size_t(sy) * stored_line_ + sx];
    } else {
        std::memcpy(rgb, pixels_ + size_t(sy) * stored_line_ + size_t(sx) * 3, 3);
    }
}

}  // namespace ktscan_serve
