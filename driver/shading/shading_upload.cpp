/*
 * Sends a scan's correction tables to the chip, one bank per channel: three banks in colour,
 * otherwise bank 2 alone, filled from table 1. Both upload functions stop at the first failing
 * bank and return its error, leaving earlier banks already written. Gamma tables are adjusted in
 * place before being sent and are verified by reading back; shading tables are sent without a
 * comparison here.
 */
#include "shading/shading_upload.h"

#include <algorithm>
#include <cstring>

#include "control/control_state.h"
#include "control/gamma_tables.h"
#include "link/chip_memory.h"
#include "platform/memory.h"
#include "setup/scan_plan.h"
#include "shading/shading_state.h"

namespace kt {
namespace {

constexpr uint8_t kDarkKind = 0;
constexpr uint8_t kWhiteKind = 1;
constexpr uint8_t kSingleChannelBank = 2;

Result WriteShading(uint8_t bank, const platform::Buffer& table, size_t from, uint16_t n,
                    uint8_t kind) {
    // An empty range counts as success, so a window past the line end does not fail the scan.
    if (n == 0) return Ok;
    return WriteChannelMemory(bank, table.get() + from, n, kind);
}

// `scratch` must hold kGammaBankSize bytes; its contents are overwritten for each bank.
Result UploadGammaBank(uint8_t bank, const GammaTable& table, uint8_t* scratch) {
    if (Result r = WriteGammaMemory(bank, table.data(), kGammaBankSize, 0)) return r;
    if (Result r = ReadGammaMemory(bank, scratch, kGammaBankSize, 0)) return r;
    return std::memcmp(scratch, table.data(), kGammaBankSize) == 0 ? Ok : ErrMemoryVerify;
}

}  // namespace

Result UploadShadingTables(const ScanPlan& plan, const ShadingProcess& s) {
    // Table entries are 16-bit, so the entry offset is doubled into bytes. With offset 100, length
    // 10208 and tables at least that long, `from` is 200 and `n` is 10008.
    size_t from = 2 * size_t{s.ShadingUploadOffset};
    // The part from entry O to the end of the line; bounded by the tables themselves so a window
    // offset beyond the line sends nothing and never reads past a table.
    size_t end = std::min<size_t>(s.ShadingUploadLength, s.TableBytes);
    // Comparing before subtracting keeps the unsigned difference from wrapping; the cap makes it
    // fit 16 bits.
    auto n = static_cast<uint16_t>(end > from ? std::min<size_t>(end - from, 0xFFFF) : 0);
    // All four tables are required even for a single-channel scan or an empty range.
    if (!s.DarkTable || !s.WhiteTables[0] || !s.WhiteTables[1] || !s.WhiteTables[2])
        return ErrNoMemory;
    if (plan.ChipMode == kChipColour) {
        // The three banks share one dark table, while each has its own white table.
        for (uint8_t bank = 0; bank < 3; ++bank)
            if (Result r = WriteShading(bank, s.DarkTable, from, n, kDarkKind)) return r;
        for (uint8_t bank = 0; bank < 3; ++bank)
            if (Result r = WriteShading(bank, s.WhiteTables[bank], from, n, kWhiteKind)) return r;
        return Ok;
    }
    if (Result r = WriteShading(kSingleChannelBank, s.DarkTable, from, n, kDarkKind)) return r;
    return WriteShading(kSingleChannelBank, s.WhiteTables[1], from, n, kWhiteKind);
}

Result UploadGammaTables(const ScanSetupState& setup, GammaTableSet& tables) {
    if (setup.request.LineArt) BuildThresholdTables(tables, setup.request.ThresholdLevel);
    // Inversion follows the threshold step so that it acts on the line-art tables just built.
    if (setup.plan.InvertTones) InvertGammaTables(tables, setup.plan.ChipMode == kChipColour);
    platform::Buffer scratch = platform::AllocateArray(kGammaBankSize);
    if (!scratch) return ErrNoMemory;
    if (setup.plan.ChipMode == kChipColour) {
        for (uint8_t bank = 0; bank < 3; ++bank)
            if (Result r = UploadGammaBank(bank, tables[bank], scratch.get())) return r;
        return Ok;
    }
    return UploadGammaBank(kSingleChannelBank, tables[1], scratch.get());
}

}  // namespace kt
