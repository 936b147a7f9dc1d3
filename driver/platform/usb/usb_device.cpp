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
#include <string>
#include <vector>

#include "interface_holder.h"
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
    uint8_t alternate = 0;  // selected after every claim (a release resets it to 0)
    bool detached_kernel_driver = false;
    bool reattach_kernel_driver = false;
    // An answer nobody waits for may be in the IN pipe: after a failed or timed-out transfer,
    // and at first (an earlier process may have left one).
    bool stale = true;
    int keep = 0;                   // holds that keep the interface claimed between exchanges
    bool kept = false;              // the claim (and the exchange lock) is kept now
    std::atomic<bool> gone{false};  // unplugged: set by whichever thread saw it
    FoundScanner where;             // bus and device number
    int lock_fd = -1;               // the device's sysfs directory, for the exchange lock
    std::mutex exchange;            // this process's threads, one exchange at a time
};

namespace {

// The configuration that holds the scanner's interface, made active unless it is already.
bool SelectConfiguration(UsbDevice* d, uint8_t configuration, std::string& why) {
    int active = -1;
    if (libusb_get_configuration(d->handle, &active) == 0 && active == configuration) return true;
    int r = libusb_set_configuration(d->handle, configuration);
    if (r == 0) return true;
    why = "the scanner at " + d->where.Name() + " could not be switched to its configuration " +
          std::to_string(configuration) + " (configuration " +
          (active > 0 ? std::to_string(active) : std::string("none")) +
          " is active): " + libusb_strerror(r) +
          (r == LIBUSB_ERROR_BUSY
               ? " (another program or kernel driver holds an interface of the device)"
               : " (a hub that cannot power the device refuses it: plug the scanner into a "
                 "port of the computer or a powered hub)");
    return false;
}

// A kernel driver bound to the scanner's interface (none should be) is detached for as long as
// this handle lives; one the kernel does not let go fails the open, with what to do.
bool DetachKernelDriver(UsbDevice* d, std::string& why) {
    if (libusb_kernel_driver_active(d->handle, d->interface) != 1) return true;
    int r = libusb_detach_kernel_driver(d->handle, d->interface);
    if (r == 0) {
        d->detached_kernel_driver = true;
        d->reattach_kernel_driver = true;
        return true;
    }
    why = "a kernel driver is bound to the scanner's interface at " + d->where.Name() +
          " and the kernel did not let it be detached (" + libusb_strerror(r) +
          "): run ktscan as a user allowed to (the udev rule 60-ktscan.rules of `make "
          "install` gives the scanner's node to its users), or unbind the driver from the "
          "interface in /sys/bus/usb/drivers/";
    return false;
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
    d->alternate = opened.alternate;
    d->where.bus = opened.bus;
    d->where.device = opened.device;
    if (!SelectConfiguration(d, opened.configuration, why) || !DetachKernelDriver(d, why)) {
        CloseUsb(d);
        return nullptr;
    }
    d->lock_fd = OpenSysfsDirectory(opened.bus, opened.device);
    return d;
}

namespace {

// The interface claimed: its alternate setting is selected (a claim starts at setting 0).
int ClaimInterface(UsbDevice* d) {
    int r = libusb_claim_interface(d->handle, d->interface);
    if (r != 0 || d->alternate == 0) return r;
    r = libusb_set_interface_alt_setting(d->handle, d->interface, d->alternate);
    if (r != 0) libusb_release_interface(d->handle, d->interface);
    return r;
}

void LetGo(UsbDevice* d) {
    if (!d->gone) libusb_release_interface(d->handle, d->interface);
    if (d->lock_fd >= 0) flock(d->lock_fd, LOCK_UN);
}

}  // namespace

void CloseUsb(UsbDevice* d) {
    if (d == nullptr) return;
    if (d->kept) {
        d->kept = false;
        LetGo(d);
    }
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

bool DetachedKernelDriver(const UsbDevice* d) { return d != nullptr && d->detached_kernel_driver; }

void GiveBackKernelDriver(UsbDevice* d, bool give_back) {
    if (d != nullptr) d->reattach_kernel_driver = give_back;
}

bool UsbGone(const UsbDevice* d) { return d == nullptr || d->gone; }

bool BeginExchange(UsbDevice* d, bool& busy) {
    busy = false;
    if (UsbGone(d)) return false;
    d->exchange.lock();
    if (d->kept) return true;
    // Another process's exchange (a packet, or a request with its answer) is short: wait for its
    // lock, then claim the interface.
    uint32_t start = platform::TickCount();
    bool locked = d->lock_fd < 0;
    for (;;) {
        if (!locked) locked = flock(d->lock_fd, LOCK_EX | LOCK_NB) == 0;
        if (locked) {
            int r = ClaimInterface(d);
            if (r == 0) {
                d->kept = d->keep > 0;
                return true;
            }
            if (r == LIBUSB_ERROR_NO_DEVICE) {
                d->gone = true;
                break;
            }
            if (r != LIBUSB_ERROR_BUSY) break;
            // BUSY: a program that does not take the lock holds the interface; wait for it too,
            // without the lock, so that a look at the lock tells it is none of ours.
            if (d->lock_fd >= 0) {
                flock(d->lock_fd, LOCK_UN);
                locked = false;
            }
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
    if (!d->kept) LetGo(d);
    d->exchange.unlock();
}

void KeepClaimed(UsbDevice* d, bool keep) {
    if (d == nullptr) return;
    std::lock_guard<std::mutex> lock(d->exchange);
    if (keep) {
        ++d->keep;  // the next exchange's claim is kept
        return;
    }
    if (d->keep > 0 && --d->keep == 0 && d->kept) {
        d->kept = false;
        LetGo(d);
    }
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
    // A stall fails this transfer only: the halt is cleared at once, and what the chip had
    // ready meanwhile is thrown away before the next request.
    if (t->status == LIBUSB_TRANSFER_STALL && !d->gone &&
        libusb_clear_halt(d->handle, write ? d->ep_out : d->ep_in) == LIBUSB_ERROR_NO_DEVICE)
        d->gone = true;
    if (ok) moved = static_cast<size_t>(t->actual_length);
    if (!ok) d->stale = true;
    libusb_free_transfer(t);
    return ok;
}

bool UsbReadAnswer(UsbDevice* d, uint8_t* buffer, size_t count, size_t& moved,
                   uint32_t timeout_ms) {
    moved = 0;
    bool leading_zlp_seen = false;
    while (moved < count) {
        size_t got = 0;
        if (!UsbTransfer(d, false, buffer + moved, count - moved, got, timeout_ms)) return false;
        if (got > 0) {
            moved += got;  // a short packet ended a piece; the rest follows without a request
            continue;
        }
        // A zero-length packet: after bytes of this answer it is the answer's end; before any,
        // it ended an earlier answer of an exact multiple of the packet size.
        if (moved > 0) break;
        if (leading_zlp_seen) {
            d->stale = true;
            return false;
        }
        leading_zlp_seen = true;
    }
    return true;
}

void DiscardStaleAnswers(UsbDevice* d) {
    if (UsbGone(d) || !d->stale) return;
    d->stale = false;
    // Whatever comes within a short look is no answer to a request of ours (none is open).
    std::vector<uint8_t> scratch(kStaleReadBytes);
    for (int i = 0; i < kStaleReadsAtMost; ++i) {
        int got = 0;
        int r = libusb_bulk_transfer(d->handle, d->ep_in, scratch.data(),
                                     static_cast<int>(scratch.size()), &got, kStaleLookMs);
        if (r == LIBUSB_ERROR_PIPE) {
            libusb_clear_halt(d->handle, d->ep_in);
            continue;
        }
        if (r == LIBUSB_ERROR_NO_DEVICE) d->gone = true;
        if (r != 0) break;
    }
}

}  // namespace kt::usb
