// Small accessors for the two value columns of the register set, as the calibration code uses
// them. A register the set does not list (or an unbuilt set) reads 0 and ignores writes.
#pragma once

#include <cstdint>

#include "link/registers.h"

namespace kt {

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
inline void KeepScanValue(uint8_t reg) { SetCalibrationValue(reg, ScanValueOf(reg)); }

}  // namespace kt
