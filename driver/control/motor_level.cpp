/*
 * Turns a packed row and column key into a motor drive level and writes it to the chip.
 */
#include "control/motor_level.h"

#include <array>

#include "link/register_map.h"
#include "link/registers.h"

namespace kt {
namespace {

constexpr size_t kColumns = 7;
constexpr std::array<uint8_t, 21> kMotorLevels = {
    0x33, 0x2C, 0x2C, 0x1F, 0x1F, 0x1F, 0x3F,  // row 0: line art and other modes
    0x33, 0x2C, 0x2C, 0x1F, 0x1F, 0x1F, 0x3F,  // row 1: gray
    0x33, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x3F,  // row 2: colour
};

}  // namespace

uint8_t MotorLevel(uint8_t key) {
    // Key 0x26 gives 6 + 2 * 7 = 20, the last entry, 0x3F.
    size_t index = (key & 0x0F) + (key >> 4) * kColumns;
    // Key 0x30 gives index 21, which is cut back to 20.
    return kMotorLevels[index < kMotorLevels.size() ? index : kMotorLevels.size() - 1];
}

Result SetMotorLevel(uint8_t key) { return WriteReg(reg::MotorLevel, MotorLevel(key)); }

}  // namespace kt
