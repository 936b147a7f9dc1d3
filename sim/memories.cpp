/*
 * Keeps the gamma and channel memories behind one shared port position. Select sets that position,
 * and every PortRead or PortWrite on an existing memory moves it on by one byte, wrapping at the
 * end.
 */
#include "memories.h"

#include <algorithm>

namespace ktsim {

void Memories::Clear() {
    for (auto& g : gamma_) g.fill(0);
    // Also gives the vectors their size, which the constructor relies on.
    for (auto& ch : channel_)
        for (auto& m : ch) m.assign(model::kChannelMemoryBytes, 0);
    bank_ = 0, kind_ = 2, offset_ = 0;
}

void Memories::Select(uint8_t select, uint8_t address_high, uint8_t address_low) {
    bank_ = select >> 2;
    kind_ = select & 3;
    uint32_t address = ((address_high & 0x3Fu) << 8) | address_low;
    // Word addresses are doubled: select 0x05 with address 0x0100 means bank 1, kind 1, byte 512.
    offset_ = kind_ == 2 ? address : address * 2;
    if (kind_ <= 2) offset_ %= Size(kind_);
}

uint8_t* Memories::Raw(int bank, int kind) {
    if (bank < 0 || bank > 2) return nullptr;
    if (kind == 2) return gamma_[bank].data();
    if (kind == 0 || kind == 1) return channel_[bank][kind].data();
    return nullptr;
}

bool Memories::Selected(int* bank, int* kind, uint32_t* offset) const {
    *bank = bank_, *kind = kind_, *offset = offset_;
    return bank_ <= 2 && kind_ <= 2;
}

void Memories::PortWrite(uint8_t byte) {
    uint8_t* m = Raw(bank_, kind_);
    if (!m) return;  // no such memory: the byte is lost
    m[offset_] = byte;
    offset_ = (offset_ + 1) % Size(kind_);
}

uint8_t Memories::PortRead() {
    uint8_t* m = Raw(bank_, kind_);
    if (!m) return 0;
    uint8_t v = m[offset_];
    offset_ = (offset_ + 1) % Size(kind_);
    return v;
}

}  // namespace ktsim
