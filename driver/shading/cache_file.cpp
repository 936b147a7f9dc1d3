#include "shading/cache_file.h"

#include <cstring>

#include "platform/temp_dir.h"
#include "shading/shading_state.h"

namespace kt {
namespace {

// A record may only carry a key this driver calibrates, with the data length of that key, so
// a load never reads more than a table holds.
bool RecordFitsKey(const cache::RecordHeader& h) {
    bool mode_ok = h.mode == 0 || h.mode == 2 || h.mode == cache::kColourMode;
    bool resolution_ok =
        h.resolution == cache::kCalibrationLow || h.resolution == cache::kCalibrationHigh;
    return mode_ok && resolution_ok &&
           h.data_length == cache::RecordDataLength(h.mode, h.resolution);
}

}  // namespace

const char* CachePath() { return Shading().CacheFilePath; }

bool BuildCachePath(char (&out)[kCacheFilePathSize]) {
    const size_t dir = platform::TempDirectory(out, sizeof out);
    // InitializeScanner makes the process variant A, so the path names variant A's file.
    const char* name = cache::kFileNameA;
    const size_t name_size = std::strlen(name) + 1;
    if (dir == 0 || dir + name_size > sizeof out) return false;
    std::memcpy(out + dir, name, name_size);
    return true;
}

CacheRead ReadCacheEntry(platform::File& file, uint64_t position, CacheEntry& entry) {
    int64_t size = file.Size();
    if (size < 0) return CacheRead::Failed;
    auto file_size = static_cast<uint64_t>(size);
    if (position + cache::kRecordHeaderSize > file_size) return CacheRead::Mismatch;  // no end
    uint8_t bytes[cache::kRecordHeaderSize];
    if (!file.ReadAt(position, bytes, sizeof bytes)) return CacheRead::Failed;
    entry.position = position;
    entry.header = cache::DecodeRecordHeader(bytes);
    if (entry.header.last == 1) {
        entry.end = true;
        return CacheRead::Ok;
    }
    entry.end = false;
    if (entry.header.last != 0 || !RecordFitsKey(entry.header)) return CacheRead::Mismatch;
    // The record and at least an end marker after it must lie inside the file.
    if (NextEntry(entry) + cache::kEndMarkerSize > file_size) return CacheRead::Mismatch;
    return CacheRead::Ok;
}

CacheRead FindCacheRecord(platform::File& file, const cache::RecordKey& key, CacheEntry& entry) {
    uint64_t position = cache::kFirstRecordOffset;
    for (;;) {
        CacheRead r = ReadCacheEntry(file, position, entry);
        if (r != CacheRead::Ok || entry.end) return r;
        const cache::RecordHeader& h = entry.header;
        if (cache::RecordKey{h.mode, h.resolution, h.clock} == key) return CacheRead::Ok;
        position = NextEntry(entry);  // always forward: every record is at least 36 bytes
    }
}

Result WriteRecordBytes(ShadingProcess& s, uint32_t offset, const uint8_t* data, size_t length) {
    if (s.CacheUnused) return Ok;  // calibrated in memory only
    if (!s.CacheFile.IsOpen() || !s.CacheFile.WriteAt(s.RecordPosition + offset, data, length)) {
        s.CacheFile.Close();
        return ErrFile;
    }
    return Ok;
}

}  // namespace kt
