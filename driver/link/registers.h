// Register access: single registers, runs of bytes to one address, the idle bits of register
// 0x09, the register shadow and the prepared register bank with its value accessors. Every
// chip operation returns 0 or ErrIo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "link/link_state.h"

namespace kt {

Result WriteReg(uint8_t reg, uint8_t value);
Result ReadReg(uint8_t reg, uint8_t& value);
Result WriteRegBlock(uint8_t reg, const uint8_t* data, size_t length);
Result ReadRegBlock(uint8_t reg, uint8_t* buffer, size_t length);

constexpr uint8_t kIdleClear = 0x3F;  // SetIdleBits mode: clear bits 7 and 6 of register 0x09
constexpr uint8_t kIdleSet = 0xC0;    // set them
Result SetIdleBits(uint8_t mode);

// The last value written to register `reg` (0x00..0x60 only).
uint8_t& ShadowOf(uint8_t reg);

// The built entries of RegisterSet in list order; empty until the power-up has built it (the
// end marker is missing), so a bank write before that writes nothing.
std::span<RegisterSetEntry> RegisterSetEntries();
// The entry of `reg`, or null when the set is unbuilt or does not list it.
RegisterSetEntry* FindRegisterSetEntry(uint8_t reg);

// The two value columns of the register set by register. A register the set does not list (or
// an unbuilt set) reads 0 and ignores writes.
inline uint8_t ScanValueOf(uint8_t reg) {
    const RegisterSetEntry* e = FindRegisterSetEntry(reg);
    return e ? e->scan_value : 0;
}
inline uint8_t CalibrationValueOf(uint8_t reg) {
    const RegisterSetEntry* e = FindRegisterSetEntry(reg);
    return e ? e->calibration_value : 0;
}
inline void SetCalibrationValue(uint8_t reg, uint8_t value) {
    if (RegisterSetEntry* e = FindRegisterSetEntry(reg)) e->calibration_value = value;
}
inline void SetScanValue(uint8_t reg, uint8_t value) {
    if (RegisterSetEntry* e = FindRegisterSetEntry(reg)) e->scan_value = value;
}
inline void SetBothValues(uint8_t reg, uint8_t value) {
    if (RegisterSetEntry* e = FindRegisterSetEntry(reg))
        e->scan_value = e->calibration_value = value;
}
// A 16-bit value over two registers, high byte at the lower one.
inline void SetCalibrationPair(uint8_t high, uint16_t value) {
    SetCalibrationValue(high, static_cast<uint8_t>(value >> 8));
    SetCalibrationValue(static_cast<uint8_t>(high + 1), static_cast<uint8_t>(value));
}
inline uint16_t CalibrationPairOf(uint8_t high) {
    return static_cast<uint16_t>(CalibrationValueOf(high) << 8 |
                                 CalibrationValueOf(static_cast<uint8_t>(high + 1)));
}
inline void KeepScanValue(uint8_t reg) { SetCalibrationValue(reg, ScanValueOf(reg)); }

}  // namespace kt
