/*
 * Reads the text list of USB scanner models and takes apart the "usb..." names by which a scanner
 * is asked for. ReadDeviceList chooses the file, ReadListFile fetches it within a size bound, and
 * ParseDeviceList turns its text into IDs and a record of lines it could not use. A missing
 * installed list lets the search go on, while one that exists but is refused ends it with the
 * reason. Nothing is kept between calls, so an edited list counts from the next read. Name parsing
 * touches no file and shares the number parsers with the list.
 */
#include "device_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace kt::usb {
namespace {

#ifndef KTSCAN_SYSCONFDIR
// With this fallback both installed candidates in ReadDeviceList are the same path, so a missing
// list is merely looked for twice.
#define KTSCAN_SYSCONFDIR "/etc"
#endif

// The "0x" prefix is optional. The limit of four digits after it keeps the sum within 16 bits:
// "0x4b8" gives 4, then 75, then 1208. A bare "0x" keeps its prefix and fails at the 'x'. On false
// `value` is untouched.
bool ParseHex16(const std::string& text, uint16_t& value) {
    std::string t = text;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 4) return false;
    unsigned v = 0;
    for (char c : t) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    value = static_cast<uint16_t>(v);
    return true;
}

// Leading zeros are accepted, so "007" is 7. Three digits can reach 999, hence the range check
// after the loop: "256" is refused.
bool ParseDecimal8(const char* text, size_t len, uint8_t& value) {
    if (len == 0 || len > 3) return false;
    unsigned v = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (v > 255) return false;
    value = static_cast<uint8_t>(v);
    return true;
}

enum class ReadOutcome : uint8_t { Read, Missing, Refused };

// Reads the list at `path` when it is a regular file of at most kMaxDeviceListBytes. It is
// opened without blocking (a FIFO or a device at that name never stalls the caller) and never
// read past the bound, so /dev/zero or a huge file cannot exhaust memory. `problem` says why a
// file that exists was refused.
ReadOutcome ReadListFile(const std::string& path, std::string& text, std::string& problem) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means a parent in the path is no directory, so the file cannot exist either.
        // Other errors, such as a denied permission, are reported rather than skipped.
        if (errno == ENOENT || errno == ENOTDIR) return ReadOutcome::Missing;
        problem = "the device list " + path + " cannot be read: " + std::strerror(errno);
        return ReadOutcome::Refused;
    }
    struct stat st {};
    ReadOutcome outcome = ReadOutcome::Refused;
    if (fstat(fd, &st) != 0) {
        problem = "the device list " + path + " cannot be read: " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = "the device list " + path + " is not a regular file";
    } else if (st.st_size > static_cast<off_t>(kMaxDeviceListBytes)) {
        problem = "the device list " + path + " is larger than " +
                  std::to_string(kMaxDeviceListBytes / 1024) + " KiB";
    } else {
        // One byte more than the bound tells a file that grew since fstat.
        std::string buf(kMaxDeviceListBytes + 1, '\0');
        size_t got = 0;
        for (;;) {
            const ssize_t n = read(fd, buf.data() + got, buf.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            if (got == buf.size()) break;
        }
        // Exactly 65536 bytes still pass; only the extra byte of the buffer being filled shows
        // that the file is too long.
        if (got > kMaxDeviceListBytes) {
            problem = "the device list " + path + " is larger than " +
                      std::to_string(kMaxDeviceListBytes / 1024) + " KiB";
        } else {
            buf.resize(got);
            text = std::move(buf);
            outcome = ReadOutcome::Read;
        }
    }
    close(fd);
    return outcome;
}

}  // namespace

DeviceList ParseDeviceList(const std::string& text) {
    DeviceList list;
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        // Without a '#', find gives npos and substr keeps the whole line.
        std::string content = line.substr(0, line.find('#'));
        std::istringstream words(content);
        std::string kind, vendor, product, extra;
        if (!(words >> kind)) continue;  // blank or comment
        UsbId id;
        // The failed read of a fourth word is required, so trailing text makes the line bad. "usb
        // 0x1234 0x5678 # desk" is an entry, "usb 0x1234 0x5678 desk" is not.
        if (kind == "usb" && (words >> vendor >> product) && !(words >> extra) &&
            ParseHex16(vendor, id.vendor) && ParseHex16(product, id.product))
            list.ids.push_back(id);
        else
            list.bad_lines.push_back("line " + std::to_string(n) + ": " + line);
    }
    return list;
}

std::string DefaultDeviceListPath() { return "/etc/ktscan/devices.conf"; }

DeviceList ReadDeviceList() {
    std::string text;
    std::string problem;
    // An empty variable counts as unset. A set one is final: if its file is missing or refused,
    // the installed lists are not tried.
    if (const char* env = std::getenv("KTSCAN_DEVICES"); env != nullptr && *env != '\0') {
        const bool read = ReadListFile(env, text, problem) == ReadOutcome::Read;
        DeviceList list = read ? ParseDeviceList(text) : DeviceList{};
        list.path = env;
        list.problem = problem;
        return list;
    }
    for (std::string path :
         {DefaultDeviceListPath(), std::string(KTSCAN_SYSCONFDIR) + "/ktscan/devices.conf"}) {
        switch (ReadListFile(path, text, problem)) {
            case ReadOutcome::Read: {
                DeviceList list = ParseDeviceList(text);
                list.path = path;
                return list;
            }
            // Stopping here keeps a refused list from being silently replaced by the next
            // candidate.
            case ReadOutcome::Refused: {
                DeviceList list;
                list.path = path;
                list.problem = problem;
                return list;
            }
            case ReadOutcome::Missing:
                break;
        }
    }
    return {};
}

bool IsUsbName(const char* path) {
    return path != nullptr && std::strncmp(path, "usb", 3) == 0 &&
           (path[3] == '\0' || path[3] == ':');
}

// `name` is reset first, but a malformed name may leave it partly filled, so use it only after
// true.
bool ParseUsbName(const char* path, UsbName& name) {
    name = UsbName{};
    if (!IsUsbName(path)) return false;
    if (path[3] == '\0') return true;
    const char* a = path + 4;
    const char* colon = std::strchr(a, ':');
    if (colon == nullptr || std::strchr(colon + 1, ':') != nullptr) return false;
    std::string first(a, colon), second(colon + 1);
    // Four hex digits each: IDs; up to three decimal digits each: bus and device.
    if (first.size() == 4 && second.size() == 4) {
        name.kind = UsbName::Kind::Ids;
        return ParseHex16(first, name.id.vendor) && ParseHex16(second, name.id.product);
    }
    // "usb:001:004" is bus 1, device 4. Zero is refused for both numbers.
    name.kind = UsbName::Kind::BusDevice;
    return ParseDecimal8(first.data(), first.size(), name.bus) &&
           ParseDecimal8(second.data(), second.size(), name.device) && name.bus > 0 &&
           name.device > 0;
}

}  // namespace kt::usb
