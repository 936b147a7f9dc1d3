// The chip marker (bit 3 of register 0x76), the check that the chip still holds what the
// driver last wrote, and the chip-level abort and clear operations.
#include "control/power_up.h"
#include "link/register_map.h"
#include "link/registers.h"

namespace kt {

// The helper register holds 0x18 only around the abort command: its former content is read first
// and put back before the closing stop.
Result AbortChipOperation() {
    if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
    uint8_t saved = 0;
    if (Result r = ReadReg(reg::AbortHelper, saved)) return r;
    if (Result r = WriteReg(reg::AbortHelper, 0x18)) return r;
    if (Result r = WriteReg(reg::Command, cmd::Abort)) return r;
    if (Result r = WriteReg(reg::AbortHelper, saved)) return r;
    return WriteReg(reg::Command, cmd::Stop);
}

Result ClearHighRegisters() {
    for (unsigned r = reg::HighFirst; r <= reg::HighLast; ++r) {
        if (r == reg::ChipMarker) continue;  // survives until the scanner loses power
        if (Result e = WriteReg(static_cast<uint8_t>(r), 0x00)) return e;
    }
    return Ok;
}

// `fresh` is the inverse of the marker bit, 1 while the bit is clear; a failed read leaves it
// untouched.
Result ChipNeedsInit(uint8_t& fresh) {
    uint8_t v = 0;
    if (Result r = ReadReg(reg::ChipMarker, v)) return r;
    fresh = (v & bits::ChipMarker) ? 0 : 1;
    return Ok;
}

// Sets the bit by read-modify-write so the register's other bits survive, for example 0x41 becomes
// 0x49. With the bit already set nothing is written.
Result MarkChipInitialized() {
    uint8_t v = 0;
    if (Result r = ReadReg(reg::ChipMarker, v)) return r;
    if (v & bits::ChipMarker) return Ok;
    return WriteReg(reg::ChipMarker, static_cast<uint8_t>(v | bits::ChipMarker));
}

Result ChipHoldsShadow(bool& same) {
    same = false;
    for (unsigned r = kShadowCheckFirst; r <= kShadowCheckLast; ++r) {
        if (SkippedByVerify(static_cast<uint8_t>(r))) continue;
        uint8_t v = 0;
        if (Result e = ReadReg(static_cast<uint8_t>(r), v)) return e;
        if (v != ShadowOf(static_cast<uint8_t>(r))) return Ok;
    }
    same = true;
    return Ok;
}

}  // namespace kt
