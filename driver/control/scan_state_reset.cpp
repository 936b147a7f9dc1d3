// The power-up contents of the shared scan state, the shadow and the register set.
#include <cstring>

#include "control/capture.h"
#include "control/control_state.h"
#include "control/power_up.h"
#include "control/register_table.h"
#include "link/link_state.h"
#include "link/register_map.h"

namespace kt {
namespace {

// The registers a scan or calibration capture writes as one bank, in bank order.
constexpr uint8_t kRegisterSetList[kRegisterSetEntries] = {
    0x08, 0x09, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x29, 0x2C, 0x2D, 0x2E,
    0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D,
    0x42, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4E, 0x4F, 0x50, 0x52, 0x53, 0x57,
};

}  // namespace

void BuildRegisterSet() {
    const RegisterTable& table = CurrentRegisterTable();
    auto& set = SharedLink().RegisterSet;
    for (size_t i = 0; i < kRegisterSetEntries; ++i) {
        uint8_t r = kRegisterSetList[i];
        set[i] = RegisterSetEntry{r, table[r], table[r]};
    }
    set[kRegisterSetEntries] = RegisterSetEntry{kRegisterSetEnd, 0, 0};
}

void ResetScanState() {
    ZeroScanStateBlock();
    SharedFeatureWord().store(kFeatureWord);
    const RegisterTable& table = CurrentRegisterTable();
    ControlScanState& control = SharedControl();
    control.SensorStartPixel =
        static_cast<uint16_t>((table[reg::SensorStartHigh] << 8) | table[reg::SensorStartLow]);
    std::memcpy(SharedLink().RegisterShadow.data(), table.data(), table.size());
    for (GammaTable& g : control.GammaTables) FillIdentityGamma(g);
    BuildRegisterSet();
}

}  // namespace kt
