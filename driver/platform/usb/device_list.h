// Which USB devices are scanners: the device list, one `usb 0xVVVV 0xPPPP` line per model,
// `#` starting a comment. $KTSCAN_DEVICES names the list; otherwise /etc/ktscan/devices.conf,
// then the one in the installation's configuration directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kt::usb {

struct UsbId {
    uint16_t vendor = 0;
    uint16_t product = 0;
    bool operator==(const UsbId&) const = default;
};

// A longer list is refused: a real one names a handful of models.
constexpr size_t kMaxDeviceListBytes = 64 * 1024;

struct DeviceList {
    std::string path;  // the list that was read, empty when none was found
    // Why the file at `path` was not read (not a regular file, too large, unreadable); the
    // list is then empty.
    std::string problem;
    std::vector<UsbId> ids;
    std::vector<std::string> bad_lines;  // "line N: text" for lines that are not entries
};

// Parses the text of a device list.
DeviceList ParseDeviceList(const std::string& text);
// The list in effect ($KTSCAN_DEVICES or the installed one); no list is an empty list. Only a
// regular file of at most kMaxDeviceListBytes is read, without blocking.
DeviceList ReadDeviceList();
// The path ReadDeviceList reads when no list exists yet (for messages).
std::string DefaultDeviceListPath();

// The names of a USB scanner: "usb" (the first listed scanner), "usb:BBB:DDD" (bus and device
// number, decimal) or "usb:VVVV:PPPP" (vendor and product ID, hex, the first such device).
struct UsbName {
    enum class Kind : uint8_t { First, BusDevice, Ids } kind = Kind::First;
    uint8_t bus = 0;
    uint8_t device = 0;
    UsbId id;
};
// True when `path` is meant as a USB name ("usb" or "usb:..."), also a malformed one.
bool IsUsbName(const char* path);
bool ParseUsbName(const char* path, UsbName& name);

}  // namespace kt::usb
