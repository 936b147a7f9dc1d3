// Bringing the chip and the carriage into a known state: the register table written and
// verified, lamps idle, carriage homed, identity tone tables in the three gamma banks; the chip
// marker that tells a freshly powered chip; and the reset of the shared scan state.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "link/register_map.h"

namespace kt {

// Stops the chip, then aborts any test or abort operation it still runs.
Result AbortChipOperation();
// Writes 0 to registers 0x5F..0x7F except the chip marker 0x76.
Result ClearHighRegisters();
// `fresh` = 1 when bit 3 of register 0x76 is clear (chip powered up since its last full
// initialisation).
Result ChipNeedsInit(uint8_t& fresh);
// Sets bit 3 of register 0x76 unless it is already set (then writes nothing).
Result MarkChipInitialized();

// Registers the table write and verify leave alone: 0x28 and the power-up bit sequences
// 0x59..0x5B (the scanner test's save and restore skips them too).
constexpr bool SkippedByVerify(uint8_t r) {
    return r == reg::Reserved28 || (r >= reg::PowerBits0 && r <= reg::PowerBits2);
}
// Whether the chip's registers 0x08..0x5E (but those SkippedByVerify names) hold what the
// register shadow says was written last: false when the chip was reset or another program
// changed one since.
Result ChipHoldsShadow(bool& same);
constexpr uint8_t kShadowCheckFirst = 0x08, kShadowCheckLast = 0x5E;

// The register table of this process's variant, written to 0x08..0x5E (except the ones
// SkippedByVerify names) and read back: ErrRegisterVerify at the first difference.
Result WriteVerifyRegisters();
// The identity ramp written to and verified in gamma banks 0, 1, 2.
Result LoadIdentityGammaVerified();
// Clears LastError, writes and verifies the table, sets the lamps idle, homes the carriage and
// loads the identity tone tables.
Result PowerUpSequence();
// Writes the table's line period (registers 0x20, 0x21) for this process's variant.
Result LoadRegs20And21();

// 256 curve points to a 4096-entry tone table, interpolating 16 entries between points.
void ExpandCurve(std::span<const uint8_t, 256> curve, std::span<uint8_t, 4096> table);

// Zeroes the scan state block and gives it its power-up contents (FeatureWord, SensorStartPixel,
// the shadow of 0x00..0x5F, identity GammaTables, the register set).
void ResetScanState();
// Lists the register set and gives each entry both values from the current variant's table.
void BuildRegisterSet();

constexpr uint32_t kFeatureWord = 0x7A412BF7;
constexpr uint8_t kSetupDoneValue = 0x73;  // register 0x70 after the register set-up

}  // namespace kt
