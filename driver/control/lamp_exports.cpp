// Lamp exports. None takes the busy guard: a lamp call during a scan changes that scan's light.
#include <cstring>

#include "api/export_result.h"
#include "control/lamps.h"
#include "ktscan/ktscan.h"

// Succeeds without sending anything to the chip; LampOnEx is the export that switches a light on.
KTSCAN_API int32_t LampOn(void) { return 1; }

KTSCAN_API int32_t LampOff(void) { return 1; }

KTSCAN_API int32_t FlatbedTransLightSwitch(uint8_t) { return 1; }

// The second argument is ignored. Selector 2 switches channel 1 alone, while 0 switches all three
// channels.
KTSCAN_API int32_t LampOnEx(uint8_t selector, uint16_t) {
    return kt::Report(kt::SwitchLights(selector, kt::kWindowOn));
}

KTSCAN_API int32_t LampOffEx(uint8_t selector, uint16_t) {
    return kt::Report(kt::SwitchLights(selector, kt::kWindowOff));
}

// Kinds 4 and 8 copy 12 bytes out; another kind leaves the host's buffer untouched and still
// returns 1.
KTSCAN_API int32_t ReadLampOnOffData(uint8_t kind, LampOnOffData* data) {
    bool found = false;
    auto record = kt::LampRecord(kind, found);
    if (found) std::memcpy(data->Data, record.data(), record.size());
    return 1;
}

// Changes the stored record only; no register is written here.
KTSCAN_API int32_t WriteLampOnOffData(uint8_t kind, const LampOnOffData* data) {
    bool found = false;
    auto record = kt::LampRecord(kind, found);
    if (found) std::memcpy(record.data(), data->Data, record.size());
    return 1;
}
