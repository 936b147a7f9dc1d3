#include "usb_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <libusb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/clock.h"
#include "platform/clock_internal.h"

namespace kt::usb {

struct UsbDevice {
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
    int interface = 0;
    uint8_t ep_out = 0;
    uint8_t ep_in = 0;
    bool reattach_kernel_driver = false;
    bool gone = false;
    int lock_fd = -1;           // the device's sysfs directory, for the exchange lock
    std::mutex exchange;        // this process's threads, one exchange at a time
    int exchange_depth = 0;     // guarded by `exchange`'s owner
};

namespace {

struct Endpoints {
    int interface = -1;
    uint8_t out = 0;
    uint8_t in = 0;
};

// The first interface setting with a bulk OUT and a bulk IN endpoint.
Endpoints FindBulkEndpoints(libusb_device* dev) {
    Endpoints e;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) != 0 &&
        libusb_get_config_descriptor(dev, 0, &config) != 0)
        return e;
    for (int i = 0; i < config->bNumInterfaces && e.interface < 0; ++i) {
        const libusb_interface& itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting && e.interface < 0; ++a) {
            const libusb_interface_descriptor& alt = itf.altsetting[a];
            uint8_t out = 0, in = 0;
            for (int k = 0; k < alt.bNumEndpoints; ++k) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[k];
                if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                    continue;
                if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
                    if (in == 0) in = ep.bEndpointAddress;
                } else if (out == 0) {
                    out = ep.bEndpointAddress;
                }
            }
            if (out != 0 && in != 0) e = Endpoints{alt.bInterfaceNumber, out, in};
        }
    }
    libusb_free_config_descriptor(config);
    return e;
}

bool Listed(const DeviceList& list, UsbId id) {
    for (const UsbId& l : list.ids)
        if (l == id) return true;
    return false;
}

UsbId IdsOf(libusb_device* dev) {
    libusb_device_descriptor d{};
    libusb_get_device_descriptor(dev, &d);
    return UsbId{d.idVendor, d.idProduct};
}

std::string NodePath(uint8_t bus, uint8_t device) {
    char s[40];
    std::snprintf(s, sizeof s, "/dev/bus/usb/%03u/%03u", bus, device);
    return s;
}

unsigned ReadSysfsNumber(const std::string& path) {
    std::ifstream in(path);
    unsigned v = 0;
    in >> v;
    return in ? v : 0;
}

// The device's directory in sysfs (found by bus and device number): the object the processes
// lock for an exchange. Every user who may open the device can open it, and nobody can put
// another file in its place.
int OpenSysfsDirectory(uint8_t bus, uint8_t device) {
    const std::string base = "/sys/bus/usb/devices/";
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr) return -1;
    int fd = -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || std::strchr(e->d_name, ':') != nullptr) continue;
        std::string path = base + e->d_name;
        if (ReadSysfsNumber(path + "/busnum") == bus && ReadSysfsNumber(path + "/devnum") == device) {
            fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            break;
        }
    }
    closedir(dir);
    return fd;
}

// The system's node of a USB device given as a path: /dev/bus/usb/BBB/DDD.
bool ParseNodePath(const char* path, UsbName& name) {
    unsigned bus = 0, device = 0;
    char tail = 0;
    if (std::sscanf(path, "/dev/bus/usb/%3u/%3u%c", &bus, &device, &tail) != 2) return false;
    if (bus == 0 || bus > 255 || device == 0 || device > 255) return false;
    name.kind = UsbName::Kind::BusDevice;
    name.bus = static_cast<uint8_t>(bus);
    name.device = static_cast<uint8_t>(device);
    return true;
}

bool Matches(const UsbName& name, libusb_device* dev, const DeviceList& list) {
    switch (name.kind) {
        case UsbName::Kind::BusDevice:
            return libusb_get_bus_number(dev) == name.bus &&
                   libusb_get_device_address(dev) == name.device;
        case UsbName::Kind::Ids:
            return IdsOf(dev) == name.id;
        case UsbName::Kind::First:
            return Listed(list, IdsOf(dev));
    }
    return false;
}

std::string DescribeOpenError(int err, uint8_t bus, uint8_t device) {
    std::string node = NodePath(bus, device);
    switch (err) {
        case LIBUSB_ERROR_ACCESS:
            return "permission denied on " + node +
                   " (install the udev rule 60-ktscan.rules with `make install`, then unplug "
                   "and re-plug the scanner, or join the `scanner` group)";
        case LIBUSB_ERROR_NO_DEVICE:
            return "the device at " + node + " was unplugged";
        case LIBUSB_ERROR_BUSY:
            return "another program holds the scanner's interface on " + node;
        default:
            return std::string("cannot open ") + node + ": " + libusb_strerror(err);
    }
}

}  // namespace

std::string FoundScanner::Name() const {
    char s[16];
    std::snprintf(s, sizeof s, "usb:%03u:%03u", bus, device);
    return s;
}

std::vector<FoundScanner> FindScanners(const DeviceList& list) {
    std::vector<FoundScanner> found;
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return found;
    libusb_device** devs = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &devs);
    for (ssize_t i = 0; i < n; ++i) {
        UsbId id = IdsOf(devs[i]);
        if (!Listed(list, id) || FindBulkEndpoints(devs[i]).interface < 0) continue;
        found.push_back(FoundScanner{libusb_get_bus_number(devs[i]),
                                     libusb_get_device_address(devs[i]), id, true});
    }
    if (n >= 0) libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    return found;
}

UsbDevice* OpenUsb(const char* path, std::string& why) {
    UsbName name;
    if (!ParseUsbName(path, name) && !ParseNodePath(path, name)) {
        why = std::string("'") + path + "' is not a USB scanner name (usb, usb:BBB:DDD or usb:VVVV:PPPP)";
        return nullptr;
    }
    DeviceList list;
    if (name.kind == UsbName::Kind::First) {
        list = ReadDeviceList();
        if (list.ids.empty()) {
            why = "no scanner IDs in the device list " +
                  (list.path.empty() ? DefaultDeviceListPath() : list.path) +
                  " (add a line `usb 0xVVVV 0xPPPP`, or name the scanner usb:VVVV:PPPP)";
            return nullptr;
        }
    }
    auto* d = new UsbDevice;
    if (int r = libusb_init(&d->ctx); r != 0) {
        why = std::string("libusb cannot start: ") + libusb_strerror(r);
        delete d;
        return nullptr;
    }
    libusb_device** devs = nullptr;
    ssize_t n = libusb_get_device_list(d->ctx, &devs);
    libusb_device* chosen = nullptr;
    Endpoints ep;
    bool matched = false;
    for (ssize_t i = 0; i < n && chosen == nullptr; ++i) {
        if (!Matches(name, devs[i], list)) continue;
        matched = true;
        ep = FindBulkEndpoints(devs[i]);
        if (ep.interface >= 0) chosen = devs[i];
    }
    if (chosen == nullptr) {
        why = matched ? std::string("the USB device ") + path + " has no bulk OUT and bulk IN endpoint: not a scanner"
                      : std::string("no USB device ") + path + " is connected";
    } else {
        uint8_t bus = libusb_get_bus_number(chosen), device = libusb_get_device_address(chosen);
        if (int r = libusb_open(chosen, &d->handle); r != 0) {
            why = DescribeOpenError(r, bus, device);
            d->handle = nullptr;
        } else {
            d->interface = ep.interface;
            d->ep_out = ep.out;
            d->ep_in = ep.in;
            // A kernel driver bound to the interface (none should be) is detached for as long
            // as this handle lives.
            if (libusb_kernel_driver_active(d->handle, ep.interface) == 1 &&
                libusb_detach_kernel_driver(d->handle, ep.interface) == 0)
                d->reattach_kernel_driver = true;
            d->lock_fd = OpenSysfsDirectory(bus, device);
        }
    }
    if (n >= 0) libusb_free_device_list(devs, 1);
    if (d->handle == nullptr) {
        libusb_exit(d->ctx);
        delete d;
        return nullptr;
    }
    return d;
}

void CloseUsb(UsbDevice* d) {
    if (d == nullptr) return;
    if (d->reattach_kernel_driver && !d->gone) libusb_attach_kernel_driver(d->handle, d->interface);
    libusb_close(d->handle);
    libusb_exit(d->ctx);
    if (d->lock_fd >= 0) close(d->lock_fd);
    delete d;
}

bool UsbGone(const UsbDevice* d) { return d == nullptr || d->gone; }

bool BeginExchange(UsbDevice* d, bool& busy) {
    busy = false;
    if (UsbGone(d)) return false;
    d->exchange.lock();
    if (d->exchange_depth++ > 0) return true;  // nested: a read request inside its exchange
    // Another process's exchange lasts one transfer; wait for it, then claim the interface.
    uint32_t start = platform::TickCount();
    bool locked = d->lock_fd < 0;
    for (;;) {
        if (!locked) locked = flock(d->lock_fd, LOCK_EX | LOCK_NB) == 0;
        if (locked) {
            int r = libusb_claim_interface(d->handle, d->interface);
            if (r == 0) return true;
            if (r == LIBUSB_ERROR_NO_DEVICE) {
                d->gone = true;
                break;
            }
            if (r != LIBUSB_ERROR_BUSY) break;  // a program without the lock holds it
        }
        if (platform::TickCount() - start >= kExchangeWaitMs) {
            busy = true;
            break;
        }
        platform::SleepMs(1);
    }
    if (locked && d->lock_fd >= 0) flock(d->lock_fd, LOCK_UN);
    d->exchange_depth = 0;
    d->exchange.unlock();
    return false;
}

void EndExchange(UsbDevice* d) {
    if (--d->exchange_depth == 0) {
        if (!d->gone) libusb_release_interface(d->handle, d->interface);
        if (d->lock_fd >= 0) flock(d->lock_fd, LOCK_UN);
    }
    d->exchange.unlock();
}

namespace {

void LIBUSB_CALL TransferDone(libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }

// Runs libusb's events until the transfer completed or the deadline passed on the driver's
// clock. On the virtual clock a silent device lets time run to the deadline.
bool AwaitTransfer(UsbDevice* d, int& completed, uint64_t deadline_us) {
    while (!completed) {
        uint64_t now = platform::NowMicros();
        if (now >= deadline_us) return false;
        if (platform::VirtualClockActive() && platform::VirtualDeviceIsSilent()) {
            std::unique_lock<std::mutex> lock(platform::detail::WaitMutex());
            platform::detail::TimedWait(lock, deadline_us,
                                        [] { return !platform::detail::DeviceSilentLocked(); });
        }
        uint64_t slice_us = platform::VirtualClockActive() ? 1000 : std::min<uint64_t>(deadline_us - now, 100'000);
        timeval tv{0, static_cast<suseconds_t>(slice_us)};
        libusb_handle_events_timeout_completed(d->ctx, &tv, &completed);
    }
    return true;
}

}  // namespace

bool UsbTransfer(UsbDevice* d, bool write, uint8_t* buffer, size_t count, size_t& moved,
                 uint32_t timeout_ms) {
    moved = 0;
    if (UsbGone(d) || count > 0x7FFFFFFF) return false;
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) return false;
    int completed = 0;
    libusb_fill_bulk_transfer(t, d->handle, write ? d->ep_out : d->ep_in, buffer,
                              static_cast<int>(count), TransferDone, &completed, 0);
    int r = libusb_submit_transfer(t);
    if (r != 0) {
        if (r == LIBUSB_ERROR_NO_DEVICE) d->gone = true;
        libusb_free_transfer(t);
        return false;
    }
    uint64_t deadline = platform::NowMicros() + uint64_t{timeout_ms} * 1000;
    if (!AwaitTransfer(d, completed, deadline)) {
        // Cancelled, and waited for: the transfer has ended before its buffer goes out of use.
        if (libusb_cancel_transfer(t) == LIBUSB_ERROR_NO_DEVICE) d->gone = true;
        while (!completed) libusb_handle_events_completed(d->ctx, &completed);
    }
    bool ok = t->status == LIBUSB_TRANSFER_COMPLETED;
    if (t->status == LIBUSB_TRANSFER_NO_DEVICE) d->gone = true;
    if (ok) moved = static_cast<size_t>(t->actual_length);
    libusb_free_transfer(t);
    return ok;
}

}  // namespace kt::usb
