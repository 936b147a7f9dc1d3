/*
 * Builds register access on PacketWrite and PacketRead, turning their false into ErrIo, and looks
 * up the shared register set. Of the writes here only WriteReg updates the shadow; a block write
 * leaves it as it was.
 */
#include "registers.h"

#include "link/link_state.h"
#include "link/register_map.h"
#include "link/usb_link.h"

namespace kt {

Result WriteReg(uint8_t reg, uint8_t value) {
    if (!PacketWrite(reg, &value, 1)) return ErrIo;
    // Reached only once the packet is out, so a failed write keeps the old shadow value.
    if (reg <= reg::ShadowLast) SharedLink().RegisterShadow[reg] = value;
    return Ok;
}

Result ReadReg(uint8_t reg, uint8_t& value) { return PacketRead(reg, &value, 1) ? Ok : ErrIo; }

Result WriteRegBlock(uint8_t reg, const uint8_t* data, size_t length) {
    return PacketWrite(reg, data, length) ? Ok : ErrIo;
}

Result ReadRegBlock(uint8_t reg, uint8_t* buffer, size_t length) {
    return PacketRead(reg, buffer, length) ? Ok : ErrIo;
}

Result SetIdleBits(uint8_t mode) {
    uint8_t v = 0;
    // The current value comes from the chip, not the shadow, and its low six bits survive: 0x85
    // becomes 0xC5 with kIdleSet, 0x05 with kIdleClear.
    if (Result r = ReadReg(reg::ScanMode, v)) return r;
    if (mode == kIdleClear)
        v &= 0x3F;
    else if (mode == kIdleSet)
        v |= 0xC0;
    return WriteReg(reg::ScanMode, v);
}

uint8_t& ShadowOf(uint8_t reg) { return SharedLink().RegisterShadow[reg]; }

std::span<RegisterSetEntry> RegisterSetEntries() {
    auto& set = SharedLink().RegisterSet;
    for (size_t i = 0; i < set.size(); ++i)
        if (set[i].reg == kRegisterSetEnd) return std::span<RegisterSetEntry>(set.data(), i);
    return {};
}

RegisterSetEntry* FindRegisterSetEntry(uint8_t reg) {
    for (RegisterSetEntry& e : RegisterSetEntries())
        if (e.reg == reg) return &e;
    return nullptr;
}

}  // namespace kt
