/*
 * Works out which other program keeps a scanner's USB interface busy and words it as a message.
 * ForeignInterfaceHolder opens the named scanner, takes the exchange lock on its sysfs directory,
 * then asks for a bound kernel driver and, failing that, tries a claim of its own. Only a busy
 * claim leads to the search through /proc for processes with the node open. An empty result also
 * covers a scanner that could not be opened or whose lock stayed taken, so it does not prove the
 * interface free.
 */
#include "interface_holder.h"

#include <dirent.h>
#include <fcntl.h>
#include <libusb.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>

#include "usb_discovery.h"

namespace kt::usb {
namespace {

constexpr int kHoldersNamedAtMost = 4;
// The driver's processes hold the exchange lock only while they hold the interface or try a
// claim: a few looks over a short while find it free unless one of them has the scanner.
constexpr int kLockLooks = 20;
// Twenty looks 5 ms apart give up after about 100 ms.
constexpr useconds_t kLockLookGapUs = 5000;

bool TakeExchangeLock(int fd) {
    for (int i = 0; i < kLockLooks; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        usleep(kLockLookGapUs);
    }
    return false;
}

// A missing or unreadable number gives 0, which callers must treat as unknown.
unsigned ReadSysfsNumber(const std::string& path) {
    std::ifstream in(path);
    unsigned v = 0;
    in >> v;
    return in ? v : 0;
}

// readlink writes no terminator, so the string is built from the returned length.
std::string LinkTarget(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The kernel driver bound to the interface, from its sysfs directory ("B-P.P:C.I/driver").
std::string BoundDriverName(libusb_device_handle* h, int interface) {
    libusb_device* dev = libusb_get_device(h);
    uint8_t ports[8];
    // The port chain spells the sysfs name: bus 1, ports 2 and 4, configuration 1, interface 0
    // give "1-2.4:1.0". A root hub has no ports and ends here with an empty name.
    const int depth = libusb_get_port_numbers(dev, ports, sizeof ports);
    int configuration = 0;
    if (depth <= 0 || libusb_get_configuration(h, &configuration) != 0) return {};
    std::string path = "/sys/bus/usb/devices/" + std::to_string(libusb_get_bus_number(dev));
    for (int i = 0; i < depth; ++i) path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    path += ":" + std::to_string(configuration) + "." + std::to_string(interface) + "/driver";
    const std::string target = LinkTarget(path);
    const size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

// Other processes that have the device's node open, as "pid 1234 (name)".
std::string NodeOpeners(const std::string& node) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return {};
    const std::string self = std::to_string(getpid());
    std::string named;
    int count = 0;
    while (dirent* p = readdir(proc)) {
        if (count == kHoldersNamedAtMost) break;
        // This process is skipped because the caller has the node open itself.
        if (p->d_name[0] < '0' || p->d_name[0] > '9' || self == p->d_name) continue;
        const std::string fds = std::string("/proc/") + p->d_name + "/fd";
        DIR* dir = opendir(fds.c_str());
        if (dir == nullptr) continue;  // another user's process: the system does not tell
        bool holds = false;
        while (dirent* f = readdir(dir))
            if (f->d_name[0] != '.' && LinkTarget(fds + "/" + f->d_name) == node) holds = true;
        closedir(dir);
        if (!holds) continue;
        std::string comm;
        // A process that ends meanwhile leaves the name empty but is still listed by its pid.
        std::getline(std::ifstream(std::string("/proc/") + p->d_name + "/comm"), comm);
        named += std::string(count++ == 0 ? "" : ", ") + "pid " + p->d_name + " (" + comm + ")";
    }
    closedir(proc);
    return named;
}

}  // namespace

// The caller owns the returned descriptor and must close it; -1 means no directory matched or it
// could not be opened. It serves as the handle for flock.
int OpenSysfsDirectory(uint8_t bus, uint8_t device) {
    const std::string base = "/sys/bus/usb/devices/";
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr) return -1;
    int fd = -1;
    while (dirent* e = readdir(dir)) {
        // Names with a colon are interfaces, such as "1-2:1.0"; the bus and device numbers belong
        // to the device entries.
        if (e->d_name[0] == '.' || std::strchr(e->d_name, ':') != nullptr) continue;
        std::string path = base + e->d_name;
        if (ReadSysfsNumber(path + "/busnum") == bus &&
            ReadSysfsNumber(path + "/devnum") == device) {
            fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            break;
        }
    }
    closedir(dir);
    return fd;
}

std::string ForeignInterfaceHolder(const char* name) {
    libusb_context* ctx = nullptr;
    if (StartLibusb(&ctx) != 0) return {};
    OpenedUsb opened;
    std::string why;
    if (!OpenUsbByName(ctx, name, opened, why)) {
        libusb_exit(ctx);
        return {};
    }
    std::string holder;
    // A process of this driver in an exchange (or keeping the device for a scan) has the lock.
    const int lock_fd = OpenSysfsDirectory(opened.bus, opened.device);
    // Without a sysfs directory there is nothing to lock, and the checks go ahead unlocked.
    if (lock_fd < 0 || TakeExchangeLock(lock_fd)) {
        FoundScanner found;
        found.bus = opened.bus;
        found.device = opened.device;
        const std::string where = found.Name();
        std::string named;
        // Asked before the claim, since a bound kernel driver makes the claim fail as busy too and
        // would then be searched for among processes.
        if (libusb_kernel_driver_active(opened.handle, opened.interface) == 1) {
            const std::string driver = BoundDriverName(opened.handle, opened.interface);
            named = "the kernel driver " + (driver.empty() ? "" : driver + " ") + "is bound to it";
        } else if (int r = libusb_claim_interface(opened.handle, opened.interface); r == 0) {
            // The claim was only a test and is given back at once. Success, or an error other than
            // busy, leaves `named` empty and so reports no holder.
            libusb_release_interface(opened.handle, opened.interface);
        } else if (r == LIBUSB_ERROR_BUSY) {
            // An open node does not prove a claim, so the message says only where it is open.
            const std::string node = NodePath(opened.bus, opened.device);
            const std::string openers = NodeOpeners(node);
            named = openers.empty() ? std::string("the system does not tell which")
                                    : node + " is open in " + openers;
        }
        if (!named.empty())
            holder = "another program holds the scanner's USB interface at " + where + " (" +
                     named + "); the scanner answers again once it lets go";
        if (lock_fd >= 0) flock(lock_fd, LOCK_UN);
    }
    if (lock_fd >= 0) close(lock_fd);
    // The handle must be closed before its context is ended.
    libusb_close(opened.handle);
    libusb_exit(ctx);
    return holder;
}

}  // namespace kt::usb
