// The chip's register file 0x00..0x7F as plain storage, with the addresses that have a role
// in the model. Behaviour (ports, status, commands) lives in chip.cpp.
#pragma once

#include <array>
#include <cstdint>

namespace ktsim {

namespace reg {
constexpr uint8_t kDataPort = 0x00;
constexpr uint8_t kFillLevel = 0x01;
constexpr uint8_t kStatus = 0x02;
constexpr uint8_t kMemorySelect = 0x03;
constexpr uint8_t kMemoryAddressHigh = 0x04;
constexpr uint8_t kMemoryAddressLow = 0x05;
constexpr uint8_t kMemoryData = 0x06;
constexpr uint8_t kCommand = 0x07;
constexpr uint8_t kDivider = 0x08;
constexpr uint8_t kScanMode = 0x09;
constexpr uint8_t kLinePeriod = 0x20;   // 0x20:0x21
constexpr uint8_t kWindowStart = 0x22;  // 0x22:0x23
constexpr uint8_t kWindowEnd = 0x24;    // 0x24:0x25
constexpr uint8_t kChannelMode = 0x26;
constexpr uint8_t kLightSelect = 0x29;
constexpr uint8_t kLightWindows = 0x2C;  // 4 per light: on, off (16-bit each)
constexpr uint8_t kOffsets = 0x38;       // 0x38..0x3A
constexpr uint8_t kGains = 0x3B;         // 0x3B..0x3D
constexpr uint8_t kCorrection = 0x42;
constexpr uint8_t kCaptureControl = 0x45;  // bit 4 kCaptureMotorBit
constexpr uint8_t kStepPeriod = 0x46;      // 0x46:0x47
constexpr uint8_t kMovePeriod = 0x48;      // 0x48:0x49
constexpr uint8_t kMoveDistance = 0x4A;    // 0x4A:0x4B
constexpr uint8_t kBufferLimit = 0x4E;
constexpr uint8_t kChipRevision = 0x69;
constexpr uint8_t kEcho = 0x73;
constexpr uint8_t kChipMarker = 0x76;
constexpr int kCount = 0x80;

// Register 0x42 bits.
constexpr uint8_t kWhiteGainBit = 0x02;
constexpr uint8_t kDarkSubtractBit = 0x04;
constexpr uint8_t kLargeBlockBit = 0x40;
// Register 0x45: the motor runs during a capture.
constexpr uint8_t kCaptureMotorBit = 0x10;
// Register 0x76: the chip marker.
constexpr uint8_t kChipMarkerBit = 0x08;
}  // namespace reg

class RegisterFile {
  public:
    RegisterFile() { Reset(); }
    void Reset() { r_.fill(0); }
    uint8_t Get(uint8_t a) const { return a < reg::kCount ? r_[a] : 0; }
    void Set(uint8_t a, uint8_t v) {
        if (a < reg::kCount) r_[a] = v;
    }
    uint16_t Get16(uint8_t a) const { return static_cast<uint16_t>((Get(a) << 8) | Get(a + 1)); }

  private:
    std::array<uint8_t, reg::kCount> r_{};
};

// The chip's line timing, from the clock and channel registers: ticks of one channel line and
// of a whole line (three channel lines in colour).
struct LineTiming {
    uint32_t channel_ticks = 0;
    uint32_t line_ticks = 0;
    int planes = 1;
};
LineTiming ComputeLineTiming(const RegisterFile& r);

}  // namespace ktsim
