// The calibration cache file: the header check, the walk over its records and the byte-level
// access that PrepareShading, CountCacheUse, the store steps of the shading passes and the
// calibration data exports share. A file that is too short for what it claims (a truncated
// file, a chain without end marker) or a record whose data length does not fit its key is
// "corrupt": every reader treats it like a header that does not match.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/files.h"
#include "shading/cache_layout.h"
#include "shading/shading_state.h"

namespace kt {

// The path of this process's cache file ("" before InitializeScanner built it).
const char* CachePath();
// The cache file path of the scanner `identity` names (its lasting identity; empty: no scanner)
// in this user's temporary directory, or false when the directory leaves no room for the name
// (the path is then not built at all). Each scanner has a file of its own: the first one keeps
// "R415VA.shd", named in "R415VA.owner" beside it, so the caches made before stay valid; every
// other one has "R415VA-<16 hex digits of its identity's hash>.shd".
bool BuildCachePath(char (&out)[kCacheFilePathSize], const std::string& identity);

// A fresh header: the three texts, everything else (UseCount) zero.
std::array<uint8_t, cache::kHeaderSize> NewCacheHeader();
// The texts of `header` agree with the expected ones (a shorter text that agrees with the
// beginning of the expected one, or an empty field, agrees; a longer one does not).
bool HeaderMatches(const uint8_t* header);

enum class CacheRead {
    Ok,        // read and consistent
    Mismatch,  // foreign header, truncated file or a record that does not fit its key
    Failed,    // the read itself failed
};

// Reads the 40-byte header of `file` and checks it.
CacheRead ReadCacheHeader(platform::File& file, std::array<uint8_t, cache::kHeaderSize>& header);

// One step of the record walk: the record header at `position`.
struct CacheEntry {
    uint64_t position;
    cache::RecordHeader header;
    bool end;  // the end marker
};
// Reads and validates the record header at `position`: the data length must be the one of its
// key, and the whole record must lie inside the file.
CacheRead ReadCacheEntry(platform::File& file, uint64_t position, CacheEntry& entry);
// Position of the record header after `entry`.
inline uint64_t NextEntry(const CacheEntry& entry) {
    return entry.position + cache::RecordSize(entry.header.data_length);
}

// Walks from the first record to the end marker or to the record of `key`. `entry` receives
// the end marker or the matching record.
CacheRead FindCacheRecord(platform::File& file, const cache::RecordKey& key, CacheEntry& entry);

// For the store steps of the shading passes: writes `length` bytes at `offset` from the start
// of the current record of the cache file that PrepareShading holds open in `shading` (nothing
// while the calibration is kept in memory only). On failure the file is closed and ErrFile
// returned.
Result WriteRecordBytes(ShadingProcess& shading, uint32_t offset, const uint8_t* data,
                        size_t length);

}  // namespace kt
