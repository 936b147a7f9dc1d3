#include "control/capture.h"

namespace kt {

uint8_t ScanModeValue(uint16_t resolution, uint8_t bits) {
    // Bits 3 and 4 always set, bits 1..2 the resolution step, bit 5 16-bit samples.
    uint8_t step = 0;
    switch (resolution) {
        case 600:
            step = 0;
            break;
        case 300:
            step = 1;
            break;
        case 150:
            step = 2;
            break;
        case 75:
            step = 3;
            break;
        default:
            // Unlisted resolutions: the 600-dpi value with 16-bit samples, 300 dpi with 8-bit.
            return bits == 16 ? 0x38 : 0x1A;
    }
    return static_cast<uint8_t>(0x18 | (bits == 16 ? 0x20 : 0x00) | (step << 1));
}

}  // namespace kt
