// The scan plan: what ProgramScan computes from an accepted ScanParameter and the scan engine,
// calibration and shading code read while a scan is set up and runs. Also the shared scan-request
// flags that SetScanParameter derives from the host's record, and the per-process values of the
// scan setup. Lengths are in 1/600 inch (sensor pixels at 600 dpi) unless a unit is given.
//
// Everything here is plain data (no pointers, no atomics): it lives in the shared section and
// the power-up reset of the scan state zeroes it with the rest of the scan state block.
#pragma once

#include <cstdint>

#include "ktscan/ktscan.h"

namespace kt {

// ---- the host's record ----
constexpr uint16_t kAreaWidth = 5104;    // scan area width in 600-dpi pixels: the sensor's line
constexpr uint16_t kAreaLength = 7016;   // scan area length in 600-dpi lines
constexpr uint16_t kFarEndMargin = 500;  // "near the far end": the area ends within this of it

// ScanParameter.Mode values.
constexpr uint8_t kModeLineArt = 0;
constexpr uint8_t kModeGray = 2;
constexpr uint8_t kModeColour = 4;
constexpr uint8_t kModeColourResampled = 5;  // colour scanned at 600 lpi, lines reduced

// Flags bits 15 and 14 together ask for the alternative motor setting.
constexpr uint16_t kFlagsAltMotor = 0xC000;

// ---- what the chip scans ----
// ScanPlan.ChipMode values.
constexpr uint16_t kChipLineArt = 0;  // one-bit samples from the chip
constexpr uint16_t kChipSingle = 2;   // one 8-bit channel (gray, or gray packed to line art)
constexpr uint16_t kChipColour = 4;   // three 8-bit channels, one chip line each

constexpr uint16_t kChipLineExtraBytes = 2;  // the chip appends 2 bytes to every channel line
constexpr uint32_t kDefaultRingBudget = 4194304;

// The chip's image buffer a scan works with: the large one for scans of at least its size above
// 75 dpi, else the small one. The buffer limit and the reader's tail at the far end follow it.
constexpr uint32_t kLargeScanBuffer = 303104;
constexpr uint32_t kSmallScanBuffer = 98304;
constexpr bool UsesLargeScanBuffer(uint32_t chip_total_bytes, uint16_t chip_x_resolution) {
    return chip_total_bytes >= kLargeScanBuffer && chip_x_resolution > 75;
}

// ScanRequest.ColourConversion values: what ReadScan does to colour chip data.
constexpr uint8_t kConvertNone = 0;
constexpr uint8_t kConvertGray = 1;     // keep the second sample of each colour pixel
constexpr uint8_t kConvertLineArt = 2;  // threshold the second sample of each colour pixel

// ScanPlan.LineConversion: 8-bit single-channel samples packed into one-bit line art.
constexpr uint16_t kLineConversionPack = 3;

// ScanPlan.WidthAdjust values (one extra chip pixel to make the pixel count even).
constexpr uint8_t kWidthAdjustNone = 0;
constexpr uint8_t kWidthAdjustRight = 1;  // the extra pixel is at the right end
constexpr uint8_t kWidthAdjustLeft = 2;   // the extra pixel is at the left end

// Set by ProgramScan; read by the scan engine (buffers, reader, line assembly, end of scan),
// the calibration sequence and the shading code. Valid from a successful ProgramScan until the
// next one; the engine consumes WidthAdjust and SkipLines, StartScan may replace RingBudget,
// the end of a scan clears ReportedLineBytes and ReportedLines.
struct ScanPlan {
    uint16_t ChipMode;            // kChipLineArt, kChipSingle or kChipColour
    uint16_t HostXResolution;     // the record's XResolution
    uint16_t HostYResolution;     // the record's YResolution
    uint16_t ChipXResolution;     // = HostXResolution
    uint16_t ChipYResolution;     // HostYResolution, or 600 when resampling vertically
    uint16_t ChipLineBytes;       // bytes of one chip line of one channel, the 2 extra included
    uint16_t SkipLines;           // chip lines (every channel line counted) dropped at the start
    uint32_t ChipLines;           // chip lines to read, every channel line counted, SkipLines incl.
    uint32_t ChipTotalBytes;      // ChipLineBytes x ChipLines
    uint32_t BytesToRead;         // = ChipTotalBytes: what the reader thread fetches
    uint16_t PlanLineBytes;       // one line of the chip window at host resolution, before bit
                                  // packing, x 3 for colour
    uint32_t PlanLines;           // lines the host receives (LineCount)
    uint8_t Widened;              // the chip window is wider than the request
    uint16_t WindowOffset;        // when widened: host pixels from window left to requested left
    uint16_t WindowPixels;        // when widened: requested pixels per line
    uint16_t WindowBytes;         // when widened: requested bytes per line (x 3 for colour)
    uint8_t WidthAdjust;          // kWidthAdjust*; the horizontal keep map reads and clears it
    uint16_t ChipLeft;            // left edge of the chip window before any widening
    uint16_t StartDistance;       // feed from home to the first scanned line, 1/1200 inch
    uint8_t NearFarEnd;           // the area ends within 500/600 inch of the far end
    uint16_t TailWait;            // ms the reader waits before the last part of a near-far-end scan
    uint8_t AltMotor;             // alternative motor setting (register 0x50 = 0x20, level 0x33)
    uint16_t LineConversion;      // 0, or kLineConversionPack
    uint8_t InvertTones;          // the record's Invert
    uint16_t SingleChannelIndex;  // channel a single-channel calibration works on: always 2
    uint32_t RingBudget;          // upper bound for the scan ring (kDefaultRingBudget)
    uint32_t ReportedLineBytes;   // what GetDataStatus reports (per channel for colour)
    uint32_t ReportedLines;
    uint32_t ConvertedLines;  // the driver's converted-line counter, reset by ProgramScan
};

// The scan request as SetScanParameter derived it from the host's record (shared).
struct ScanRequest {
    uint8_t LineArt;           // the accepted record has Mode 0
    uint8_t ThresholdLevel;    // the record's Threshold; written only for Mode 0
    uint8_t ResampleVertical;  // the record asked for mode 5
    uint8_t ColourConversion;  // kConvert*; applied only when ChipMode is kChipColour
    uint32_t HostBlockSize;    // last SetScanBlockSizes; ProgramScan sets it back to 0
};

// Shared state of the scan setup, part of the scan state block.
struct ScanSetupState {
    ScanPlan plan;
    ScanRequest request;
    uint32_t ChipRevisionFlag;  // 0 when bits 0..2 of register 0x69 read 3, else 1
};

// Per-process state of the scan setup.
struct ScanSetupProcess {
    ScanParameter LastScanParameter;  // defaults after ResetScanner, the host's last accepted
                                      // record after SetScanParameter (before substitutions)
    uint16_t WindowChipOffset;        // chip pixels from the widened window's left edge to the
                                      // requested left edge, 0 when not widened
    uint8_t NearTopStart;             // the scan starts near the top (2 x Top < 240); set by
                                      // ProgramScan, cleared by the end of a scan
};

// This module instance's blocks: the shared section's and this process's (storage in state/).
ScanSetupState& SharedSetup();
ScanSetupProcess& LocalSetup();

}  // namespace kt
