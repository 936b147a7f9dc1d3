// The scan record a test asks for: ResetScanner's defaults (which also become this process's
// last record), then the fields the test names. Distances in 1/600 inch.
//
//   ScanParameter p = test::ScanRecord({.mode = 2, .xres = 300, .yres = 300, .width = 600});
#pragma once

#include <cstdint>

#include "ktscan/ktscan.h"

namespace kt::test {

struct RecordFields {
    uint8_t mode = 4;  // ResetScanner's defaults: colour, 600 dpi, the whole glass
    uint16_t xres = 600;
    uint16_t yres = 600;
    uint16_t left = 0;
    uint16_t top = 0;
    uint16_t width = 5104;
    uint16_t height = 7016;
    uint8_t depth = 0;  // 0: the mode's own (1 line art, 8 gray, 24 colour)
    uint8_t invert = 0;
    uint16_t flags = 0;
};

ScanParameter ScanRecord(const RecordFields& f);

}  // namespace kt::test
