#include "calibration_run/prepare_shading.h"

#include <cstring>

#include "base/startup_phase.h"
#include "calibration_run/calibration_pass.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "setup/scan_plan.h"
#include "shading/cache_file.h"
#include "shading/shading_state.h"

namespace kt {
namespace {

// What PrepareShading measures with on a miss: the blocks it was given.
struct PassBlocks {
    const ScanSetupState& setup;
    const ControlScanState& control;
};

Result RunPass(const PassBlocks& blocks, ShadingProcess& s) {
    SetStartupPhase(kPhaseCalibrating);
    CalibrationPassFn pass = LocalCalibrationRun().Pass;
    if (pass == nullptr) pass = RunCalibrationPass;
    return pass(blocks.setup, blocks.control, s);
}

Result AllocateTables(ShadingProcess& s, uint32_t bytes) {
    s.TableBytes = bytes;
    for (platform::Buffer* t :
         {&s.WhiteTables[0], &s.WhiteTables[1], &s.WhiteTables[2], &s.DarkTable}) {
        *t = platform::AllocateArray(bytes);
        if (!*t) return ErrNoMemory;
        std::memset(t->get(), 0, bytes);
    }
    return Ok;
}

// A fresh file: header and an end marker with zero fields; the record goes where the marker is.
// When the name cannot be taken (a directory or another user's file planted there, a missing
// directory, the file open elsewhere) the calibration goes ahead without the file.
Result CreateCacheFile(ShadingProcess& s) {
    if (!platform::CreateReplacing(s.CacheFilePath, s.CacheFile)) {
        s.CacheUnused = true;
        return Ok;
    }
    auto header = NewCacheHeader();
    auto marker = cache::EncodeRecordHeader({0, 0, 0, 0, 0, 1});
    if (!s.CacheFile.WriteAt(0, header.data(), header.size()) ||
        !s.CacheFile.WriteAt(cache::kFirstRecordOffset, marker.data(), marker.size()))
        return ErrFile;
    s.RecordPosition = cache::kFirstRecordOffset;
    return Ok;
}

// Loads the matching record: the register block into the scan values, then the blocks. The
// record's data length was checked against its key, so each block fits into a table. A record
// whose values no calibration gives is left alone with `plausible` false.
Result LoadRecord(ShadingProcess& s, const CacheEntry& entry, bool* plausible) {
    platform::File& f = s.CacheFile;
    uint8_t block[cache::kRegisterBlockSize];
    if (!f.ReadAt(entry.position + cache::kRegisterBlockOffset, block, sizeof block))
        return ErrFile;
    cache::RegisterBlock values = cache::DecodeRegisterBlock(block);
    *plausible = cache::PlausibleRegisterBlock(values, entry.header.mode);
    if (!*plausible) return Ok;
    for (size_t i = 0; i < cache::kBlockRegisterCount; ++i)
        SetScanValue(static_cast<uint8_t>(reg::LightWindowBase + i), values.values[i]);
    const uint32_t length = entry.header.data_length;
    const bool colour = cache::IsColour(entry.header.mode);
    const uint32_t part = colour ? length / 6 : length / 2;
    uint64_t at = entry.position + cache::kRecordDataOffset;
    auto read = [&](platform::Buffer& table) {
        bool ok = part <= s.TableBytes && f.ReadAt(at, table.get(), part);
        at += part;
        return ok;
    };
    bool ok = colour ? read(s.WhiteTables[0]) && read(s.WhiteTables[1]) && read(s.WhiteTables[2]) &&
                           (at += part, true) && read(s.DarkTable)
                     : read(s.WhiteTables[1]) && read(s.DarkTable);
    return ok ? Ok : ErrFile;
}

// Header, register block from the calibration values and, for an appended record, the end
// marker after it. A record measured again in place has the same length and keeps what follows.
Result WriteRecord(ShadingProcess& s, const cache::RecordKey& key, bool appended) {
    uint32_t length = cache::RecordDataLength(key.mode, key.resolution);
    auto header = cache::EncodeRecordHeader({key.mode, key.resolution, key.clock, 0, length, 0});
    cache::RegisterBlock values{};
    for (size_t i = 0; i < cache::kBlockRegisterCount; ++i)
        values.values[i] = CalibrationValueOf(static_cast<uint8_t>(reg::LightWindowBase + i));
    auto block = cache::EncodeRegisterBlock(values);
    platform::File& f = s.CacheFile;
    if (!f.WriteAt(s.RecordPosition, header.data(), header.size()) ||
        !f.WriteAt(s.RecordPosition + cache::kRegisterBlockOffset, block.data(), block.size()))
        return ErrFile;
    if (appended) {
        header[cache::kRecLastFlagOffset] = 1;
        if (!f.WriteAt(s.RecordPosition + cache::RecordSize(length), header.data(), header.size()))
            return ErrFile;
    }
    return Ok;
}

// Opens the file and finds the record of `key`. `found` receives the record (or end marker);
// a foreign, truncated or inconsistent file is deleted and made anew (found.end then set).
Result OpenAndFind(ShadingProcess& s, const cache::RecordKey& key, CacheEntry& found) {
    if (platform::OpenExisting(s.CacheFilePath, s.CacheFile)) {
        std::array<uint8_t, cache::kHeaderSize> header{};
        CacheRead r = ReadCacheHeader(s.CacheFile, header);
        if (r == CacheRead::Ok) r = FindCacheRecord(s.CacheFile, key, found);
        if (r == CacheRead::Failed) return ErrFile;
        if (r == CacheRead::Ok) {
            s.RecordPosition = found.position;
            return Ok;
        }
        s.CacheFile.Close();
        platform::DeleteFile(s.CacheFilePath);
    }
    found = CacheEntry{cache::kFirstRecordOffset, {}, true};
    return CreateCacheFile(s);
}

Result PrepareOpenFile(const PassBlocks& blocks, ShadingProcess& s, const cache::RecordKey& key) {
    CacheEntry found{};
    if (Result r = OpenAndFind(s, key, found)) return r;
    if (s.CacheUnused) return RunPass(blocks, s);  // its tables are the calibration of this scan
    if (!found.end && !s.ForceRecalibration) {
        bool plausible = false;
        if (Result r = LoadRecord(s, found, &plausible); r != Ok || plausible) return r;
        // Impossible values: measured again and written in place, like a forced calibration.
    }
    if (Result r = RunPass(blocks, s)) {
        s.CacheFile.Close();
        platform::DeleteFile(s.CacheFilePath);
        return r;
    }
    return WriteRecord(s, key, found.end);
}

}  // namespace

void SetCalibrationPass(CalibrationPassFn pass) { LocalCalibrationRun().Pass = pass; }

Result PrepareShading(const ScanSetupState& setup, const ScanSetupProcess& local,
                      const ControlScanState& control, ShadingProcess& s) {
    const ScanPlan& plan = setup.plan;
    const uint16_t S = plan.ChipXResolution;
    // D: lead pixels of the calibration window before the first sensor pixel.
    auto lead = static_cast<uint16_t>(CalibrationPairOf(reg::WindowStartHigh) -
                                      CalibrationPairOf(reg::SensorStartHigh));
    s.ShadingUploadOffset =
        static_cast<uint16_t>(uint32_t{plan.ChipLeft} * S / 600 - local.WindowChipOffset);
    s.ShadingUploadLength = uint32_t{S} * 10208 / 600;
    if (Result r = AllocateTables(s, 2u * lead + kShadingTableBytes)) return r;
    s.CalibrationResolution = S < cache::kCalibrationLow ? cache::kCalibrationLow : S;
    cache::RecordKey key{plan.ChipMode, s.CalibrationResolution, ScanValueOf(reg::MoveDivider)};
    s.CacheUnused = false;
    Result r = PrepareOpenFile(PassBlocks{setup, control}, s, key);
    s.CacheFile.Close();
    s.CacheUnused = false;
    if (r != Ok) return r;
    if (S < s.CalibrationResolution) ResampleShading(plan, s);
    return Ok;
}

void ResampleShading(const ScanPlan& plan, ShadingProcess& s) {
    const uint16_t S = plan.ChipXResolution;
    const uint16_t R = s.CalibrationResolution;
    if (S == 0 || S >= R) return;
    const uint32_t f = R / S;
    const uint32_t words = cache::CalibrationPixels(R) + 1;  // B = P + 1
    auto reduce = [&](platform::Buffer& table) {
        uint8_t* t = table.get();
        if (t == nullptr || 2 * words > s.TableBytes) return;
        for (uint32_t k = 0, i = 0; i < words - f; ++k, i += f) {
            uint32_t sum = 0;
            for (uint32_t j = i; j < i + f; ++j) sum += uint32_t{t[2 * j]} << 8 | t[2 * j + 1];
            uint32_t v = sum / f;
            t[2 * k] = static_cast<uint8_t>(v >> 8);
            t[2 * k + 1] = static_cast<uint8_t>(v);
        }
    };
    if (plan.ChipMode == kChipColour) {
        for (auto& t : s.WhiteTables) reduce(t);
    } else {
        reduce(s.WhiteTables[1]);
    }
    reduce(s.DarkTable);
}

Result CountCacheUse(const ShadingProcess& s) {
    platform::File f;
    if (!platform::OpenExisting(s.CacheFilePath, f)) return Ok;
    std::array<uint8_t, cache::kHeaderSize> header{};
    if (ReadCacheHeader(f, header) != CacheRead::Ok) return ErrFile;
    header[cache::kUseCountOffset] = static_cast<uint8_t>(header[cache::kUseCountOffset] + 1);
    return f.WriteAt(0, header.data(), header.size()) ? Ok : ErrFile;
}

}  // namespace kt
