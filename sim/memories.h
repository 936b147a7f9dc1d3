// The chip's on-chip memories: three 4096-byte gamma banks (kind 2) and, per channel 0..2, a
// dark table (kind 0) and a white table (kind 1) of 32 KiB each, reached through the select
// register 0x03, the address registers 0x04/0x05 and the auto-incrementing port 0x06.
// Gamma addresses count bytes; channel memory addresses count 16-bit words.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "model_constants.h"

namespace ktsim {

class Memories {
  public:
    Memories() { Clear(); }
    void Clear();

    // Registers 0x03, 0x04, 0x05 were written: the port starts at the address they give.
    void Select(uint8_t select, uint8_t address_high, uint8_t address_low);
    void PortWrite(uint8_t byte);
    uint8_t PortRead();

    // Byte offset of the port in the selected memory, and whether that memory exists.
    bool Selected(int* bank, int* kind, uint32_t* offset) const;

    const uint8_t* Gamma(int bank) const { return gamma_[bank].data(); }
    // Word i of a channel memory, most significant byte first.
    uint16_t Word(int channel, int kind, uint32_t i) const {
        const auto& m = channel_[channel][kind];
        return static_cast<uint16_t>((m[2 * i] << 8) | m[2 * i + 1]);
    }
    uint8_t* Raw(int bank, int kind);  // kind 2 gamma, 0/1 channel memory; null if none
    static uint32_t Size(int kind) {
        return kind == 2 ? model::kGammaBytes : model::kChannelMemoryBytes;
    }

  private:
    std::array<std::array<uint8_t, model::kGammaBytes>, 3> gamma_;
    std::array<std::array<std::vector<uint8_t>, 2>, 3> channel_;
    int bank_ = 0, kind_ = 2;
    uint32_t offset_ = 0;
};

}  // namespace ktsim
