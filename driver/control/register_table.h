// The power-up values of registers 0x00..0x5F in the two model variants, and the choice between
// them: variant A when the process's ModelVariant is 1, variant B otherwise (a process that never
// initialised the scanner, such as a button monitor, works with variant B).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kt {

constexpr size_t kRegisterTableSize = 0x60;
using RegisterTable = std::array<uint8_t, kRegisterTableSize>;

extern const RegisterTable kRegisterTableA;
extern const RegisterTable kRegisterTableB;

bool IsVariantA();
// The table of this process's ModelVariant.
const RegisterTable& CurrentRegisterTable();

}  // namespace kt
