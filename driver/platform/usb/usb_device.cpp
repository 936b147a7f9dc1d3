#include "usb_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <libusb.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/clock.h"
#include "platform/clock_internal.h"
#include "usb_discovery.h"

namespace kt::usb {

struct UsbDevice {
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
    int interface = 0;
    uint8_t ep_out = 0;
    uint8_t ep_in = 0;
    bool reattach_kernel_driver = false;
    std::atomic<bool> gone{false};  // unplugged: set by whichever thread saw it
    FoundScanner where;             // bus and device number
    int lock_fd = -1;               // the device's sysfs directory, for the exchange lock
    std::mutex exchange;            // this process's threads, one exchange at a time
};

namespace {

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
        if (ReadSysfsNumber(path + "/busnum") == bus &&
            ReadSysfsNumber(path + "/devnum") == device) {
            fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            break;
        }
    }
    closedir(dir);
    return fd;
}

}  // namespace

UsbDevice* OpenUsb(const char* path, std::string& why) {
    auto* d = new UsbDevice;
    if (int r = StartLibusb(&d->ctx); r != 0) {
        why = std::string("libusb cannot start: ") + libusb_strerror(r);
        delete d;
        return nullptr;
    }
    OpenedUsb opened;
    if (!OpenUsbByName(d->ctx, path, opened, why)) {
        libusb_exit(d->ctx);
        delete d;
        return nullptr;
    }
    d->handle = opened.handle;
    d->interface = opened.interface;
    d->ep_out = opened.ep_out;
    d->ep_in = opened.ep_in;
    // A kernel driver bound to the interface (none should be) is detached for as long as this
    // handle lives.
    if (libusb_kernel_driver_active(d->handle, d->interface) == 1 &&
        libusb_detach_kernel_driver(d->handle, d->interface) == 0)
        d->reattach_kernel_driver = true;
    d->where.bus = opened.bus;
    d->where.device = opened.device;
    d->lock_fd = OpenSysfsDirectory(opened.bus, opened.device);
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

std::string UsbIdentity(const UsbDevice* d) {
    return d == nullptr ? std::string() : d->where.Name();
}

std::string UsbLastingIdentity(const UsbDevice* d) {
    if (d == nullptr) return {};
    libusb_device* dev = libusb_get_device(d->handle);
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(dev, &desc) != 0) return d->where.Name();
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", desc.idVendor, desc.idProduct);
    unsigned char serial[128] = {};
    const int n = desc.iSerialNumber == 0
                      ? 0
                      : libusb_get_string_descriptor_ascii(d->handle, desc.iSerialNumber, serial,
                                                           sizeof serial - 1);
    std::string text;
    for (int i = 0; i < n; ++i)
        if (serial[i] > ' ' && serial[i] < 0x7F) text += static_cast<char>(serial[i]);
    if (!text.empty()) return std::string("usb-serial:") + ids + ":" + text;
    // No serial number: the port it is plugged into, which a re-plug there keeps.
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(dev, ports, sizeof ports);
    std::string where = "usb-port:" + std::string(ids) + ":" + std::to_string(d->where.bus);
    for (int i = 0; i < depth; ++i) where += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return depth > 0 ? where : d->where.Name();
}

bool UsbGone(const UsbDevice* d) { return d == nullptr || d->gone; }

bool BeginExchange(UsbDevice* d, bool& busy) {
    busy = false;
    if (UsbGone(d)) return false;
    d->exchange.lock();
    // Another process's exchange (a packet, or a request with its answer) is short: wait for its
    // lock, then claim the interface.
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
            if (r != LIBUSB_ERROR_BUSY) break;
            // BUSY: a program that does not take the lock holds the interface; wait for it too.
        }
        if (platform::TickCount() - start >= kExchangeWaitMs) {
            busy = true;
            break;
        }
        platform::SleepMs(1);
    }
    if (locked && d->lock_fd >= 0) flock(d->lock_fd, LOCK_UN);
    d->exchange.unlock();
    return false;
}

void EndExchange(UsbDevice* d) {
    if (!d->gone) libusb_release_interface(d->handle, d->interface);
    if (d->lock_fd >= 0) flock(d->lock_fd, LOCK_UN);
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
            platform::detail::TimedWait(lock, deadline_us, platform::detail::SilenceKey(),
                                        [] { return !platform::detail::DeviceSilentLocked(); });
        }
        uint64_t slice_us =
            platform::VirtualClockActive() ? 1000 : std::min<uint64_t>(deadline_us - now, 100'000);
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
