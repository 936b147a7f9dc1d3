/*
 * Reaches the chip's memories through registers: an access first writes the select byte and the
 * two address bytes, then moves its data as one block through the single data port. The direction
 * travels in the high address byte, so a read must set bits::MemoryRead there. The first failing
 * step ends the access with its code.
 */
#include "chip_memory.h"

#include <algorithm>

#include "link/register_map.h"
#include "link/registers.h"
#include "platform/memory.h"

namespace kt {
namespace {

Result SelectMemory(uint8_t select, uint8_t address_high, uint8_t address_low) {
    if (Result r = WriteReg(reg::MemorySelect, select)) return r;
    if (Result r = WriteReg(reg::MemoryAddressHigh, address_high)) return r;
    return WriteReg(reg::MemoryAddressLow, address_low);
}

uint8_t GammaSelect(uint8_t bank) {
    // A bank above 2 falls back to bank 1 without an error. Bank 2 gives 2 * 4 + 2 = 10.
    if (bank > 2) bank = 1;
    return static_cast<uint8_t>(bank * 4 + kGammaKind);
}

uint8_t ChannelSelect(uint8_t channel, uint8_t& kind) {
    // The change reaches the caller through the reference: kind 3 becomes 0, and channel 2 then
    // selects 8.
    if ((kind & 3) >= 2) kind = 0;
    return static_cast<uint8_t>(kind | (channel << 2));
}

}  // namespace

Result WriteGammaMemory(uint8_t bank, const uint8_t* data, uint16_t length, uint16_t address) {
    // The mask also keeps the read bit clear; address 0x1234 goes out as 0x12 and 0x34.
    if (Result r = SelectMemory(GammaSelect(bank), (address >> 8) & 0x3F, address & 0xFF)) return r;
    return WriteRegBlock(reg::MemoryData, data, length);
}

Result ReadGammaMemory(uint8_t bank, uint8_t* buffer, uint16_t length, uint16_t address) {
    uint8_t high = static_cast<uint8_t>(((address >> 8) & 0x3F) | bits::MemoryRead);
    if (Result r = SelectMemory(GammaSelect(bank), high, address & 0xFF)) return r;
    return ReadRegBlock(reg::MemoryData, buffer, length);
}

Result VerifyGammaMemory(uint8_t bank, const uint8_t* expected) {
    platform::Buffer readback = platform::AllocateArray(kGammaBankSize);
    if (!readback) return ErrNoMemory;
    if (Result r = ReadGammaMemory(bank, readback.get(), kGammaBankSize, 0)) return r;
    return std::equal(expected, expected + kGammaBankSize, readback.get()) ? Ok : ErrMemoryVerify;
}

Result WriteChannelMemory(uint8_t channel, const uint8_t* data, uint16_t length, uint8_t& kind) {
    if (Result r = SelectMemory(ChannelSelect(channel, kind), 0x00, 0x00)) return r;
    return WriteRegBlock(reg::MemoryData, data, length);
}

Result ReadChannelMemory(uint8_t channel, uint8_t* buffer, uint16_t length, uint8_t& kind) {
    if (Result r = SelectMemory(ChannelSelect(channel, kind), bits::MemoryRead, 0x00)) return r;
    return ReadRegBlock(reg::MemoryData, buffer, length);
}

}  // namespace kt
