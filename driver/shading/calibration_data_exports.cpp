// The calibration data exports: the state of the cache file, single shading blocks of its
// records, the chip's gamma memory and the host-side shading stores. None takes the busy guard.
//
// Bounds beyond the basic argument checks: a channel above 3, or a length reaching past the
// addressed block, is refused (ErrBadParameter) instead of reading or writing the next block or
// record; single-channel records are addressed by their own two-block layout (kind 1 the white
// block, kind 0 the dark block, for any channel); a read of the gamma memory stops at the end
// of the 4096-byte bank.
#include <algorithm>
#include <cstring>

#include "api/export_result.h"
#include "calibration_run/calibration_list.h"
#include "control/calibration_store.h"
#include "link/chip_memory.h"
#include "setup/scan_plan.h"
#include "shading/cache_file.h"
#include "state/shared_state.h"

namespace kt {
namespace {

constexpr uint8_t kStatusComplete = 0;
constexpr uint8_t kStatusDue = 1;
constexpr uint8_t kStatusUnusable = 2;
constexpr uint8_t kUseCountDue = 100;
constexpr uint32_t kStoreReach = 10208;  // reachable bytes of a shading store bank

// Opens the file and finds the record of (current ChipMode, resolution, clock); `at` receives
// the file offset of the addressed block, `block` its size.
Result LocateBlock(platform::File& f, uint8_t kind, uint8_t channel, uint16_t resolution,
                   uint8_t clock, uint64_t& at, uint32_t& block) {
    if (!platform::OpenExisting(CachePath(), f)) return ErrFile;
    std::array<uint8_t, cache::kHeaderSize> header{};
    if (ReadCacheHeader(f, header) != CacheRead::Ok) return ErrFile;
    CacheEntry e{};
    cache::RecordKey key{SharedSetup().plan.ChipMode, resolution, clock};
    if (FindCacheRecord(f, key, e) != CacheRead::Ok || e.end) return ErrFile;
    uint32_t length = e.header.data_length;
    uint32_t index;
    if (cache::IsColour(e.header.mode)) {
        block = length / 6;
        index = kind == 0 ? channel + 2u : channel - 1u;  // dark 3..5, white 0..2
    } else {
        block = length / 2;
        index = kind == 0 ? 1u : 0u;
    }
    at = e.position + cache::kRecordDataOffset + uint64_t{index} * block;
    return Ok;
}

// Shared steps of GetShadingData and SetShadingData; `transfer` reads or writes the block.
template <typename Transfer>
int32_t ShadingBlockAccess(uint8_t kind, uint8_t channel, uint16_t resolution, uint32_t length,
                           uint8_t clock, bool buffer_given, Transfer transfer) {
    if (length == 0 || kind > 1 || channel > 3 || !buffer_given) return Report(ErrBadParameter);
    if (channel == 0) channel = 1;
    platform::File f;  // closed on every exit
    uint64_t at = 0;
    uint32_t block = 0;
    if (Result r = LocateBlock(f, kind, channel, resolution, clock, at, block)) return Report(r);
    if (length > block) return Report(ErrBadParameter);
    return transfer(f, at) ? 1 : Report(ErrFile);
}

uint8_t* StoreOf(uint8_t type) {
    if (type == 4) return SharedCalibrationStore().ShadingStore(0);
    if (type == 8) return SharedCalibrationStore().ShadingStore(1);
    return nullptr;
}

}  // namespace
}  // namespace kt

namespace {

// This process's cache path, or before InitializeScanner has built it, the path of the cache of
// the scanner FindScannerEx opened (or of no scanner: a status query needs none), in `built`.
const char* CurrentCachePath(char (&built)[kt::kCacheFilePathSize]) {
    const char* cache = kt::CachePath();
    if (cache[0] == '\0' &&
        kt::BuildCachePath(built, kt::LocalLink().DeviceHandle.lasting_identity))
        cache = built;
    return cache;
}

int32_t CalibrationStatus(uint8_t* status) {
    uint8_t unused = 0;
    uint8_t& out = status != nullptr ? *status : unused;
    out = kt::kStatusUnusable;
    char path[kt::kCacheFilePathSize] = {};
    const char* cache = CurrentCachePath(path);
    kt::platform::File f;
    if (!kt::platform::OpenExisting(cache, f)) return 1;
    std::array<uint8_t, kt::cache::kHeaderSize> header{};
    kt::CacheRead r = kt::ReadCacheHeader(f, header);
    if (r == kt::CacheRead::Failed) return kt::Report(kt::ErrFile, "GetCalibrationStatus");
    if (r == kt::CacheRead::Mismatch) return 1;
    if (header[kt::cache::kUseCountOffset] >= kt::kUseCountDue) {
        header[kt::cache::kUseCountOffset] = 0;
        (void)f.WriteAt(0, header.data(), header.size());  // a failed clear is not reported
        out = kt::kStatusDue;
        return 1;
    }
    // Every record is visited (no limit on their number); a list key seen marks its row.
    bool seen[kt::CalibrationList.size()] = {};
    kt::CacheEntry e{};
    for (uint64_t at = kt::cache::kFirstRecordOffset;; at = kt::NextEntry(e)) {
        r = kt::ReadCacheEntry(f, at, e);
        if (r == kt::CacheRead::Failed) return kt::Report(kt::ErrFile, "GetCalibrationStatus");
        if (r == kt::CacheRead::Mismatch) return 1;  // damaged: no usable calibration
        if (e.end) break;
        uint8_t block[kt::cache::kRegisterBlockSize];
        if (!f.ReadAt(e.position + kt::cache::kRegisterBlockOffset, block, sizeof block))
            return kt::Report(kt::ErrFile, "GetCalibrationStatus");
        if (!kt::cache::PlausibleRegisterBlock(kt::cache::DecodeRegisterBlock(block),
                                               e.header.mode))
            return 1;  // values no calibration gives: as damaged
        for (size_t i = 0; i < kt::CalibrationList.size(); ++i) {
            const kt::CalibrationRow& row = kt::CalibrationList[i];
            if (row.resolution == e.header.resolution && row.clock == e.header.clock &&
                row.mode == e.header.mode)
                seen[i] = true;
        }
    }
    if (std::all_of(std::begin(seen), std::end(seen), [](bool s) { return s; }))
        out = kt::kStatusComplete;
    return 1;
}

}  // namespace

KTSCAN_API int32_t GetCalibrationCacheFile(char* path, uint32_t size) {
    return kt::Shielded([&] {
        char built[kt::kCacheFilePathSize] = {};
        const char* cache = CurrentCachePath(built);
        const size_t length = std::strlen(cache);
        if (path == nullptr || length == 0 || length + 1 > size)
            return kt::Report(kt::ErrBadParameter, "GetCalibrationCacheFile");
        std::memcpy(path, cache, length + 1);
        return 1;
    });
}

KTSCAN_API int32_t GetCalibrationStatus(uint8_t* status) {
    return kt::Shielded([&] { return CalibrationStatus(status); });
}

KTSCAN_API int32_t GetShadingData(uint8_t* buffer, uint8_t kind, uint8_t channel,
                                  uint16_t resolution, uint32_t length, uint8_t clock) {
    return kt::ShadingBlockAccess(
        kind, channel, resolution, length, clock, buffer != nullptr,
        [&](kt::platform::File& f, uint64_t at) { return f.ReadAt(at, buffer, length); });
}

KTSCAN_API int32_t SetShadingData(const uint8_t* buffer, uint8_t kind, uint8_t channel,
                                  uint16_t resolution, uint32_t length, uint8_t clock) {
    return kt::ShadingBlockAccess(
        kind, channel, resolution, length, clock, buffer != nullptr,
        [&](kt::platform::File& f, uint64_t at) { return f.WriteAt(at, buffer, length); });
}

KTSCAN_API int32_t WriteGammaShadingTable(uint8_t type, uint8_t target, uint8_t bank,
                                          const uint8_t* data, uint16_t length, uint16_t offset) {
    if (bank > 2) bank = 1;
    if (target == 0) {
        if (offset > kt::kGammaBankSize) return 1;
        length = static_cast<uint16_t>(std::min<uint32_t>(length, kt::kGammaBankSize - offset));
        if (length == 0) return 1;
        if (data == nullptr) return kt::Report(kt::ErrBadParameter);
        return kt::Report(kt::WriteGammaMemory(bank, data, length, offset));
    }
    if (offset > kt::kStoreReach) return 1;
    length = static_cast<uint16_t>(std::min<uint32_t>(length, kt::kStoreReach - offset));
    uint8_t* store = kt::StoreOf(type);
    if (store == nullptr || length == 0) return 1;
    if (data == nullptr) return kt::Report(kt::ErrBadParameter);
    std::memcpy(store + bank * kt::kShadingTableBytes + offset, data + offset, length);
    return 1;
}

KTSCAN_API int32_t ReadGammaShadingTable(uint8_t type, uint8_t target, uint8_t bank,
                                         uint8_t* buffer, uint16_t length, uint16_t offset) {
    if (bank > 2) bank = 1;
    if (target == 0) {
        constexpr uint16_t kMaxGammaRead = 1024;
        if (offset >= kt::kGammaBankSize) return 1;
        length = std::min<uint16_t>(
            {length, kMaxGammaRead, static_cast<uint16_t>(kt::kGammaBankSize - offset)});
        if (length == 0) return 1;
        if (buffer == nullptr) return kt::Report(kt::ErrBadParameter);
        return kt::Report(kt::ReadGammaMemory(bank, buffer, length, offset));
    }
    if (offset > kt::kStoreReach) return 1;
    length = static_cast<uint16_t>(std::min<uint32_t>(length, kt::kStoreReach - offset));
    const uint8_t* store = kt::StoreOf(type);
    if (store == nullptr || length == 0) return 1;
    if (buffer == nullptr) return kt::Report(kt::ErrBadParameter);
    std::memcpy(buffer + offset, store + bank * kt::kShadingTableBytes + offset, length);
    return 1;
}

KTSCAN_API int32_t GetLightModulationData(void*, uint8_t) { return 1; }
KTSCAN_API int32_t SetLightModulationData(void*, uint8_t) { return 1; }
