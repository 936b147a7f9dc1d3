/*
 * Sorts a path into USB, socket, scanner character device or refused without opening the device.
 * Tests on the text come first, then stat, and only a character device needs the sysfs lookup of
 * its class. Refusals put their reason in `why`; the other results leave it untouched.
 */
#include "device_kind.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device_list.h"

namespace kt::usb {
namespace {

// The last part of the sysfs link `link` of character device major:minor.
std::string SysfsLink(unsigned major_number, unsigned minor_number, const char* link) {
    char path[80];
    std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/%s", major_number, minor_number, link);
    char target[256];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) return {};
    // readlink writes no terminator; the byte held back in its size leaves room for this one. A
    // target ending in /class/usbmisc yields usbmisc.
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    return slash != nullptr ? slash + 1 : target;
}

}  // namespace

DeviceKind ClassifyDevicePath(const char* path, std::string& why) {
    if (path == nullptr || *path == '\0') {
        why = "no device path";
        return DeviceKind::Refused;
    }
    // Judged by spelling alone, so a malformed name such as usb:x also counts as Usb.
    if (IsUsbName(path) || std::strncmp(path, "/dev/bus/usb/", 13) == 0) return DeviceKind::Usb;
    struct stat st {};
    // stat follows symbolic links, so a link is judged by the node it leads to.
    if (stat(path, &st) != 0) {
        why = std::string(path) + ": " + std::strerror(errno);
        return DeviceKind::Refused;
    }
    if (S_ISSOCK(st.st_mode)) return DeviceKind::Socket;
    if (!S_ISCHR(st.st_mode)) {
        why = std::string(path) + " is not a scanner (neither a socket nor a device)";
        return DeviceKind::Refused;
    }
    // The USB scanner class driver's nodes belong to "usbmisc"; /dev/null to "mem".
    std::string subsystem = SysfsLink(major(st.st_rdev), minor(st.st_rdev), "subsystem");
    if (subsystem != "usbmisc") {
        why = std::string(path) + " is not a scanner (a character device of the '" +
              (subsystem.empty() ? "unknown" : subsystem) + "' class)";
        return DeviceKind::Refused;
    }
    return DeviceKind::ScannerCharacterDevice;
}

}  // namespace kt::usb
