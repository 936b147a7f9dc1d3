#include "gamma.h"

#include <cstdio>
#include <memory>

#include "ktscan/ktscan.h"

namespace ktscan_cli {
namespace {

constexpr size_t kSmallTable = 4096 * 2;
constexpr size_t kLargeTable = 65536 * 2;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

GammaTables IdentityGamma() {
    // 12-bit input level e maps to output e / 16: the entry's high byte is what the driver
    // keeps, so entry e holds e << 4.
    std::vector<uint8_t> table(kSmallTable);
    for (size_t e = 0; e < 4096; ++e) {
        const uint16_t v = static_cast<uint16_t>(e << 4);
        table[2 * e] = static_cast<uint8_t>(v & 0xFF);
        table[2 * e + 1] = static_cast<uint8_t>(v >> 8);
    }
    GammaTables t;
    for (auto& c : t.channel) c = table;
    return t;
}

bool LoadGammaFile(const std::string& path, GammaTables* out, std::string* error) {
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        *error = "--gamma: cannot open " + path;
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) {
        data.insert(data.end(), buffer, buffer + n);
        if (data.size() > 3 * kLargeTable) break;
    }
    const size_t size = data.size();
    size_t per_table = 0;
    int tables = 0;
    for (size_t t : {kSmallTable, kLargeTable}) {
        if (size == t) per_table = t, tables = 1;
        if (size == 3 * t) per_table = t, tables = 3;
    }
    if (!tables) {
        *error = "--gamma: " + path + " holds " + std::to_string(size) +
                 " bytes; a gamma file holds 16-bit little-endian entries: 8192 or 131072 bytes "
                 "(one table for all channels) or 24576 or 393216 bytes (red, green, blue)";
        return false;
    }
    for (int c = 0; c < 3; ++c) {
        const size_t start = tables == 3 ? c * per_table : 0;
        out->channel[c].assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                               data.begin() + static_cast<std::ptrdiff_t>(start + per_table));
    }
    return true;
}

bool ApplyGamma(const GammaTables& tables) {
    for (uint8_t c = 0; c < 3; ++c)
        if (SetGammaTable(tables.channel[c].data(), static_cast<uint8_t>(c + 1),
                          static_cast<uint32_t>(tables.channel[c].size())) != 1)
            return false;
    return true;
}

}  // namespace ktscan_cli
