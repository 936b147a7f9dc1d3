// Lamp control: each colour channel's light is switched by its light window (on and off time
// inside the line period, registers 0x2C..0x37). The driver programs a fixed on window, an
// all-zero off window, and the idle window it leaves at rest.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "control/calibration_store.h"

namespace kt {

using LightWindowBytes = std::array<uint8_t, 4>;  // on time, off time; high bytes first
constexpr LightWindowBytes kWindowOn = {0x00, 0x17, 0x05, 0x00};    // 23, 1280
constexpr LightWindowBytes kWindowOff = {0x00, 0x00, 0x00, 0x00};   // light stays off
constexpr LightWindowBytes kWindowIdle = {0x3F, 0xFF, 0x00, 0x01};  // 16383, 1
constexpr uint8_t kLampChannelMode = 0x15;  // register 0x26 before a window is switched

// Writes `window` to the channels a light selector names: 1, 2, 3 one channel (0, 1, 2), any
// other value all three. Register 0x26 first.
Result SwitchLights(uint8_t selector, const LightWindowBytes& window);
// The idle window on all three channels.
Result SetLampsIdle();

// The host's two lamp data records (kinds 4 and 8) inside the calibration store; empty span
// for any other kind. They follow the two shading stores.
constexpr size_t kLampDataSize = 12;
constexpr size_t kLampDataOffset = kShadingStoreCount * kShadingStoreBytes;
std::span<uint8_t, kLampDataSize> LampRecord(uint8_t kind, bool& found);

}  // namespace kt
