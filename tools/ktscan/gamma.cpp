#include "gamma.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "ktscan/ktscan.h"

namespace ktscan_cli {
namespace {

// Sizes in bytes, two per entry: 8192 and 131072.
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
        // Level 2048 gives 0x8000, whose high byte is 128; the top level 4095 gives 0xFFF0, high
        // byte 255. The low byte is stored first.
        const uint16_t v = static_cast<uint16_t>(e << 4);
        table[2 * e] = static_cast<uint8_t>(v & 0xFF);
        table[2 * e + 1] = static_cast<uint8_t>(v >> 8);
    }
    GammaTables t;
    for (auto& c : t.channel) c = table;
    return t;
}

const char kGammaSizes[] =
    "a gamma file holds 16-bit little-endian entries from 0 to 65535 (the high byte is the output "
    "level 0 to 255): 8192 or 131072 bytes (one table of 4096 or 65536 entries for all channels) "
    "or 24576 or 393216 bytes (red, green, blue)";

bool ParseGammaTables(std::span<const uint8_t> data, const std::string& name, GammaTables* out,
                      std::string* error) {
    const size_t size = data.size();
    size_t per_table = 0;
    int tables = 0;
    for (size_t t : {kSmallTable, kLargeTable}) {
        if (size == t) per_table = t, tables = 1;
        if (size == 3 * t) per_table = t, tables = 3;
    }
    if (!tables) {
        *error = "--gamma: " + name + " holds " + (size > 3 * kLargeTable ? "more than " : "") +
                 std::to_string(std::min(size, 3 * kLargeTable)) + " bytes; " + kGammaSizes;
        return false;
    }
    static constexpr const char* kChannel[3] = {"red", "green", "blue"};
    GammaTables t;
    for (size_t c = 0; c < 3; ++c) {
        const auto table = data.subspan(tables == 3 ? c * per_table : 0, per_table);
        t.channel[c].assign(table.begin(), table.end());
        // The driver keeps each entry's high byte: a table whose entries are all below 256
        // turns every level of its channel into 0, and the page comes out black.
        bool any_light = false;
        for (size_t i = 1; i < per_table && !any_light; i += 2) any_light = table[i] != 0;
        if (!any_light) {
            *error = "--gamma: " + name + ": " +
                     (tables == 3 ? std::string("the ") + kChannel[c] + " table" : "the table") +
                     " maps every level to 0 (all its entries are below 256), so the page would "
                     "come out black; entries run from 0 to 65535 with the output level in the "
                     "high byte (an 8-bit level v is entry v x 256)";
            return false;
        }
    }
    *out = std::move(t);
    return true;
}

#ifndef _WIN32
// Reads all of `fd`, opened without blocking, waiting for data in steps so that a stop request
// ends the wait (a FIFO without a writer would otherwise hold the tool). Stops one byte past
// `limit`. False with `error` empty when interrupted.
bool ReadAllInterruptibly(int fd, size_t limit, std::vector<uint8_t>* data, bool (*interrupted)(),
                          const std::string& path, std::string* error) {
    uint8_t buffer[65536];
    while (data->size() <= limit) {
        if (interrupted && interrupted()) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            *error = "--gamma: cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        data->insert(data->end(), buffer, buffer + n);
    }
    return true;
}
#endif

bool LoadGammaFile(const std::string& path, GammaTables* out, std::string* error,
                   bool (*interrupted)()) {
#ifdef _WIN32
    (void)interrupted;
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        *error = "--gamma: cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    const int fd = fileno(f.get());
#else
    // Opened without blocking: a FIFO opens at once, and its writer is waited for below.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = "--gamma: cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
#endif
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
        *error = "--gamma: " + path + " is a directory; " + kGammaSizes;
        return false;
    }
    if (known && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > 3 * kLargeTable) {
        *error =
            "--gamma: " + path + " holds " + std::to_string(st.st_size) + " bytes; " + kGammaSizes;
        return false;
    }
    // Read one byte past the largest size, so a longer file of unknown size (a pipe) is told.
    std::vector<uint8_t> data;
#ifdef _WIN32
    uint8_t buffer[65536];
    size_t n;
    while (data.size() <= 3 * kLargeTable &&
           (n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0)
        data.insert(data.end(), buffer, buffer + n);
#else
    error->clear();
    if (!ReadAllInterruptibly(fd, 3 * kLargeTable, &data, interrupted, path, error)) return false;
#endif
    return ParseGammaTables(data, path, out, error);
}

bool ApplyGamma(const GammaTables& tables) {
    // The driver numbers the channels from 1. If one is refused, the channels before it have
    // already been handed over.
    for (uint8_t c = 0; c < 3; ++c)
        if (SetGammaTable(tables.channel[c].data(), static_cast<uint8_t>(c + 1),
                          static_cast<uint32_t>(tables.channel[c].size())) != 1)
            return false;
    return true;
}

}  // namespace ktscan_cli
