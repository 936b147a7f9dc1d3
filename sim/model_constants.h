// The fixed physical constants of the virtual KT-30872P: clock, bed geometry, sensor, lights,
// analog front end and USB bus timing. sim/README.md explains how they were chosen.
#pragma once

#include <cstdint>

namespace ktsim::model {

// ---- Clock -------------------------------------------------------------------------------------
// The chip runs from a 12 MHz master clock; its pixel and motor tick is (divider + 2) master
// clocks, the divider being register 0x08. Divider 10 gives a 1 us tick.
constexpr double kMasterClockMHz = 12.0;
inline double TickUs(uint8_t divider) { return (divider + 2) / kMasterClockMHz; }

// ---- Carriage ----------------------------------------------------------------------------------
// Carriage positions are motor steps of 1/4800 inch from the mechanical home stop (0).
constexpr int64_t kStepsPerUnit = 4;  // one unit of registers 0x4A:0x4B (1/1200 inch)
constexpr int64_t kStepsPerRow = 8;   // one 600-dpi row
// The home sensor reads 1 while the carriage is closer to the stop than this.
constexpr int64_t kHomeSensorEnd = 8;
// Where a homing run leaves the carriage: away from the stop at the slow period (500 us per
// step) for the driver's 50 ms settle time, about 101 steps. The positions below are laid out
// relative to it so that the measured strip offset is exactly 120 units.
constexpr int64_t kParkedNominal = 101;
// White reference strip (reflectance 1.0) and the glass origin (document row 0).
constexpr int64_t kStripStart = kParkedNominal + 480;    // 120 units past the parked position
constexpr int64_t kStripEnd = kParkedNominal + 1520;     // 380 units
constexpr int64_t kGlassOrigin = kParkedNominal + 1728;  // 432 units = 312 + strip offset
// The scan area: 7016 rows of 600 dpi; the far end of the bed lies 160 units beyond it.
constexpr int kGlassRows = 7016;
constexpr int kGlassColumns = 5104;
constexpr int64_t kFarEnd = kGlassOrigin + kGlassRows * kStepsPerRow + 160 * kStepsPerUnit;

// Reflectances of what is not glass (relative to the strip).
constexpr double kHousingReflectance = 0.03;  // between the home stop and the strip
constexpr double kFrameReflectance = 0.08;    // between the strip and the glass, beside the glass

// ---- Sensor ------------------------------------------------------------------------------------
// Contact image sensor of 5280 pixels at 600 dpi; pixel 75 sees glass column 0.
constexpr int kSensorPixels = 5280;
constexpr int kGlassLeftPixel = 75;
// Dark signal (before the front end), raw 16-bit units: a common black level plus a per-pixel
// part of up to kDarkSpread.
constexpr double kBlackLevel = 2400.0;
constexpr double kDarkSpread = 300.0;
// Per-pixel sensitivity: 1 +- kSensitivitySpread; light fall-off to kFallOffEdge at the ends.
constexpr double kSensitivitySpread = 0.03;
constexpr double kFallOffEdge = 0.75;
// Temporal noise (standard deviation, raw units), keyed by line position and pixel.
constexpr double kNoiseSigma = 48.0;

// ---- Lights ------------------------------------------------------------------------------------
// Raw 16-bit signal per microsecond of light on the white strip, per light (red, green, blue).
constexpr double kLightRawPerUs[3] = {40.0, 44.0, 36.0};

// ---- Analog front end --------------------------------------------------------------------------
// Offset registers 0x38..0x3A: sign-magnitude, bit 5 lowers; one magnitude step in raw units.
constexpr double kOffsetStepRaw = 200.0;
// Gain registers 0x3B..0x3D: raw = (signal + offset) * (1 + value / 64).
constexpr double kGainPerCode = 1.0 / 64.0;

// ---- Document tone -----------------------------------------------------------------------------
// A document value V (0..255) reflects (64 V + 32) / (18943 f) of the strip, f being the white
// balance factor the scanner's shading applies per channel. With that, a document scanned with
// shading and an identity gamma comes back as V.
constexpr double kWhiteBalance[3] = {1.0, 0.98, 0.95};
constexpr double kShadingTarget = 18943.0;

// ---- Chip buffer -------------------------------------------------------------------------------
constexpr uint32_t kChipBufferBytes = 1u << 20;
constexpr uint32_t kSmallBlock = 2048;
constexpr uint32_t kLargeBlock = 8192;
// An abort (command 0x20) reads back as running for this long.
constexpr uint64_t kAbortUs = 1000;

// ---- USB bus -----------------------------------------------------------------------------------
// High-speed bulk transfers: one 125 us microframe per message, two for a read (request and
// answer), plus 35 ns per data byte (about 28 MB/s).
constexpr uint64_t kMessageUs = 125;
constexpr double kByteUs = 0.035;

// Memories.
constexpr uint32_t kGammaBytes = 4096;
constexpr uint32_t kChannelMemoryBytes = 32768;

}  // namespace ktsim::model
