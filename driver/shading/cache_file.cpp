#include "shading/cache_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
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

// Whether the scanner `identity` owns the file of today's name in `dir`: the owner file there
// names it, or names nobody yet and is claimed for it. An owner file that cannot be read (another
// user's, say) gives the scanner a file of its own: never another scanner's calibration.
bool OwnsFirstFile(const std::string& dir, const std::string& identity) {
    const std::string owner = dir + cache::kOwnerFileName;
    for (int attempt = 0; attempt < 50; ++attempt) {
        platform::File f;
        if (platform::OpenExisting(owner.c_str(), f)) {
            const int64_t size = f.Size();
            if (size > 0 && size <= static_cast<int64_t>(cache::kOwnerFileMaxBytes)) {
                std::string text(static_cast<size_t>(size), '\0');
                if (f.ReadAt(0, text.data(), text.size())) return text == identity + "\n";
            }
            if (size != 0) return false;  // not an owner file this driver writes
        } else {
            int why = 0;
            if (platform::CreateNew(owner.c_str(), f, &why)) {
                const std::string text = identity + "\n";
                return f.WriteAt(0, text.data(), text.size());
            }
            // No directory to keep a cache in: the name only says where it would be.
            if (why == ENOENT || why == ENOTDIR || why == EACCES) return true;
        }
        // Held open by a process writing it (or checking it) right now.
        f.Close();
        platform::SleepMs(2);
    }
    return false;
}

uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace

const char* CachePath() { return Shading().CacheFilePath; }

bool BuildCachePath(char (&out)[kCacheFilePathSize], const std::string& identity) {
    const size_t dir = platform::TempDirectory(out, sizeof out);
    if (dir == 0) return false;
    // InitializeScanner makes the process variant A, so the path names variant A's file.
    char name[64];
    if (identity.empty() || OwnsFirstFile(std::string(out, dir), identity))
        std::snprintf(name, sizeof name, "%s", cache::kFileNameA);
    else
        std::snprintf(name, sizeof name, "%s-%016llx%s", cache::kFileStemA,
                      static_cast<unsigned long long>(Fnv1a(identity)), cache::kFileSuffix);
    const size_t name_size = std::strlen(name) + 1;
    if (dir + name_size > sizeof out) return false;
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
