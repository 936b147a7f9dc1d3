// State of the device link: the register shadow and prepared bank (shared by all processes)
// and the device handle with its packet buffer (one per process).
#pragma once

#include <array>
#include <cstdint>

#include "platform/device_file.h"

namespace kt {

constexpr size_t kShadowSize = 0x61;  // registers 0x00..0x60
constexpr size_t kRegisterSetEntries = 43;
constexpr uint8_t kRegisterSetEnd = 0xFF;

struct RegisterSetEntry {
    uint8_t reg;
    uint8_t scan_value;
    uint8_t calibration_value;
};
static_assert(sizeof(RegisterSetEntry) == 3);

struct LinkShared {
    std::array<uint8_t, kShadowSize> RegisterShadow;
    // 43 entries and the end marker; all zero (no marker) until the power-up builds it.
    std::array<RegisterSetEntry, kRegisterSetEntries + 1> RegisterSet;
};

struct LinkProcess {
    platform::DeviceHandle DeviceHandle;
    std::array<uint8_t, 64> PacketBuffer;
};

// This module instance's blocks: the shared section's and this process's (storage in state/).
LinkShared& SharedLink();
LinkProcess& LocalLink();

}  // namespace kt
