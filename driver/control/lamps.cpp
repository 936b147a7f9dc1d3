/*
 * Switches the lights by writing four-byte windows into consecutive channel registers, and locates
 * the host's lamp records inside the shared calibration store.
 */
#include "control/lamps.h"

#include "control/calibration_store.h"
#include "link/register_map.h"
#include "link/registers.h"

namespace kt {
namespace {

constexpr uint8_t kChannels = 3;

Result WriteWindow(uint8_t channel, const LightWindowBytes& window) {
    // Each channel takes four registers from 0x2C on, so channel 2 starts at 0x2C + 2 * 4 = 0x34.
    uint8_t base = static_cast<uint8_t>(reg::LightWindowBase + channel * window.size());
    for (size_t i = 0; i < window.size(); ++i)
        if (Result r = WriteReg(static_cast<uint8_t>(base + i), window[i])) return r;
    return Ok;
}

}  // namespace

// LampRecord does no bounds check of its own, so both records must fit in the store.
static_assert(kLampDataOffset + 2 * kLampDataSize <= kCalibrationStoreSize);

Result SwitchLights(uint8_t selector, const LightWindowBytes& window) {
    if (Result r = WriteReg(reg::ChannelMode, kLampChannelMode)) return r;
    // Selectors count from 1 and channels from 0; 0 or 4 falls through to the loop over all three.
    if (selector >= 1 && selector <= kChannels) return WriteWindow(selector - 1, window);
    for (uint8_t c = 0; c < kChannels; ++c)
        if (Result r = WriteWindow(c, window)) return r;
    return Ok;
}

// Unlike SwitchLights, this leaves the channel mode register as it is.
Result SetLampsIdle() {
    for (uint8_t c = 0; c < kChannels; ++c)
        if (Result r = WriteWindow(c, kWindowIdle)) return r;
    return Ok;
}

std::span<uint8_t, kLampDataSize> LampRecord(uint8_t kind, bool& found) {
    uint8_t* store = SharedCalibrationStore().bytes + kLampDataOffset;
    // Callers must test `found`: for an unknown kind the span still covers the kind 4 record.
    found = kind == 4 || kind == 8;
    return std::span<uint8_t, kLampDataSize>(store + (kind == 8 ? kLampDataSize : 0),
                                             kLampDataSize);
}

}  // namespace kt
