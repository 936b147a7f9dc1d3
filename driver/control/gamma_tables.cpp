#include "control/gamma_tables.h"

#include "api/export_result.h"
#include "control/control_state.h"

namespace kt {
namespace {

// A host table must hold at least one 16-bit entry for each of the 4096 chip entries: with
// fewer the entry step would be 0 and only part of the table could be replaced.
constexpr uint32_t kMinHostTableBytes = 2 * kGammaTableSize;

}  // namespace

uint8_t GammaTableIndex(uint8_t channel) {
    return (channel >= 1 && channel <= 3) ? static_cast<uint8_t>(channel - 1) : 1;
}

uint8_t ThresholdFor(uint8_t level) {
    unsigned l = level == 0 ? 128u : level;
    unsigned t = l < 128 ? l * 71 / 64 : l * 113 / 127 + 28;
    return static_cast<uint8_t>(t);
}

void BuildThresholdTables(GammaTableSet& tables, uint8_t level) {
    uint8_t t = ThresholdFor(level);
    for (GammaTable& table : tables)
        for (size_t i = 0; i < kGammaTableSize; ++i) table[i] = (i / 16 >= t) ? 0xFF : 0x00;
}

void InvertGammaTables(GammaTableSet& tables, bool colour) {
    for (size_t t = 0; t < kGammaTableCount; ++t) {
        if (!colour && t != 1) continue;
        for (uint8_t& v : tables[t]) v = static_cast<uint8_t>(255 - v);
    }
}

}  // namespace kt

// The host's table: length / 2 little-endian 16-bit entries; every step-th entry's high byte
// becomes the next chip entry. Tables shorter than 4096 entries are refused (ErrBadParameter),
// leaving the table as it was, rather than replacing only a part of it.
KTSCAN_API int32_t SetGammaTable(const uint8_t* table, uint8_t channel, uint32_t length) {
    auto step = static_cast<uint16_t>(length / kt::kMinHostTableBytes);
    if (table == nullptr || step == 0) return kt::Report(kt::ErrBadParameter);
    kt::GammaTable& out = kt::SharedControl().GammaTables[kt::GammaTableIndex(channel)];
    size_t stored = 0;
    for (uint32_t e = 0; e < length / 2 && stored < kt::kGammaTableSize; e += step)
        out[stored++] = table[2 * e + 1];
    return 1;
}
