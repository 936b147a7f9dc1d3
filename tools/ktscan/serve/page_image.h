// A page kept by the page store, read back for its downloads: the stored anymap (P4, P5 or P6,
// as the tool writes PNM) mapped into memory, its lines given in the driver's form (line art
// 8 pixels a byte, 1 = light) and turned by quarter turns clockwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image_info.h"

namespace ktscan_serve {

// The header of an anymap: its kind and size, and where the pixels start. False when `data`
// is not a whole P4/P5/P6 image of 8-bit samples.
bool ParseAnymap(const uint8_t* data, size_t size, ktscan_cli::ImageInfo* info,
                 size_t* pixels_offset);
// Whether `data` holds an anymap's whole header; `header` gets its size.
bool AnymapHeaderSize(const uint8_t* data, size_t size, size_t* header);

class PageImage {
  public:
    PageImage() = default;
    ~PageImage();
    PageImage(const PageImage&) = delete;
    PageImage& operator=(const PageImage&) = delete;

    // Maps the anymap at `path`; `turns` quarter turns clockwise (0..3). False with the reason.
    bool Open(const std::string& path, int turns, uint32_t dpi, std::string* error);
    // The page as turned (width and height swap for an odd number of turns).
    const ktscan_cli::ImageInfo& Info() const { return turned_; }
    // Line `y` of the turned page, in the driver's form (Info().LineBytes() bytes).
    const uint8_t* Row(uint32_t y);
    // The tone of the turned page at (x, y) as RGB (gray and line art repeated in all three).
    void Sample(uint32_t x, uint32_t y, uint8_t rgb[3]) const;

  private:
    // The stored pixel under (x, y) of the turned page.
    void Source(uint32_t x, uint32_t y, uint32_t* sx, uint32_t* sy) const;
    uint8_t Bit(uint32_t sx, uint32_t sy) const;  // 1 = light, as the driver gives line art

    const uint8_t* map_ = nullptr;
    size_t map_size_ = 0;
    const uint8_t* pixels_ = nullptr;
    ktscan_cli::ImageInfo stored_, turned_;
    uint32_t stored_line_ = 0;
    int turns_ = 0;
    std::vector<uint8_t> row_;
};

}  // namespace ktscan_serve
