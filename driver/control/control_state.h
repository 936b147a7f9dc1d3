// State of the scanner control: the head of the scan state block that the power-up reset fills
// (shared), and the per-process model variant and button hold-off.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kt {

constexpr size_t kGammaTableSize = 4096;
constexpr size_t kGammaTableCount = 3;
using GammaTable = std::array<uint8_t, kGammaTableSize>;
using GammaTableSet = std::array<GammaTable, kGammaTableCount>;

// Shared; the first part of the scan state block.
struct ControlScanState {
    uint16_t SensorStartPixel;  // first sensor pixel of a full line (registers 0x1E:0x1F), 75
    uint16_t ScanOriginOffset;  // added to the start of every scan, 1/1200 inch
    uint16_t StripOffset;       // strip search start to the strip's first bright line, 1/1200 inch
    // Tone tables per channel (table 1 also serves single-channel scans): 12-bit in, 8-bit out.
    GammaTableSet GammaTables;
};

constexpr uint8_t kVariantA = 1;  // ModelVariant set by InitializeScanner; anything else is B

// Per process.
struct ControlProcess {
    uint8_t ModelVariant;     // 0 at load; InitializeScanner sets kVariantA
    uint32_t LastButtonTime;  // calendar seconds of this process's last reported press
};

// This module instance's blocks: the shared section's and this process's (storage in state/).
ControlScanState& SharedControl();
ControlProcess& LocalControl();

// The shared feature word: 0 until the first full power-up (storage in state/).
std::atomic<uint32_t>& SharedFeatureWord();
// Zeroes the whole scan state block of the shared section as bytes (the control block is its
// head; setup, engine and the capability copy follow), as the power-up reset does.
void ZeroScanStateBlock();

}  // namespace kt
