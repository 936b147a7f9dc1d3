#include <cstring>

#include "shading/cache_file.h"

namespace kt {
namespace {

// Walks the file's field up to its first zero byte (at most the field) and compares each byte
// with the expected text at the same position, its terminating zero included.
bool TextMatches(const uint8_t* field, size_t size, const char* expected) {
    size_t expected_size = std::strlen(expected) + 1;
    for (size_t i = 0; i < size && field[i] != 0; ++i)
        if (i >= expected_size || field[i] != static_cast<uint8_t>(expected[i])) return false;
    return true;
}

}  // namespace

std::array<uint8_t, cache::kHeaderSize> NewCacheHeader() {
    std::array<uint8_t, cache::kHeaderSize> h{};
    std::memcpy(&h[cache::kVendorOffset], cache::kVendorText, sizeof cache::kVendorText);
    std::memcpy(&h[cache::kProductOffset], cache::kProductText, sizeof cache::kProductText);
    std::memcpy(&h[cache::kRevisionOffset], cache::kRevisionText, sizeof cache::kRevisionText);
    return h;
}

bool HeaderMatches(const uint8_t* header) {
    return TextMatches(header + cache::kVendorOffset, cache::kVendorSize, cache::kVendorText) &&
           TextMatches(header + cache::kProductOffset, cache::kProductSize, cache::kProductText) &&
           TextMatches(header + cache::kRevisionOffset, cache::kRevisionSize, cache::kRevisionText);
}

CacheRead ReadCacheHeader(platform::File& file, std::array<uint8_t, cache::kHeaderSize>& header) {
    int64_t size = file.Size();
    if (size < 0) return CacheRead::Failed;
    // A file too short for its header and one end marker was cut off: rebuild it.
    if (size < static_cast<int64_t>(cache::kHeaderSize + cache::kEndMarkerSize))
        return CacheRead::Mismatch;
    if (!file.ReadAt(0, header.data(), header.size())) return CacheRead::Failed;
    return HeaderMatches(header.data()) ? CacheRead::Ok : CacheRead::Mismatch;
}

}  // namespace kt
