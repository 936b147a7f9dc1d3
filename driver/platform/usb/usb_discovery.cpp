/*
 * Turns a scanner name into an open libusb handle, and lists connected devices whose IDs are in
 * the device list. Both paths walk libusb's device list and accept a device only if one interface
 * setting has a bulk OUT and a bulk IN endpoint, which is read from descriptors before any open.
 * The caller of OpenUsbByName supplies the context and owns the returned handle, while the listing
 * and the failure explanation start and end a context of their own. The only state shared between
 * calls is the counter of injected start failures.
 */
#include "usb_discovery.h"

#include <libusb.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace kt::usb {
namespace {

// Starts made before a failure is given. Two starts collide only while both set up their
// monitor sockets, and the second attempt comes after the other process's has been set up.
constexpr int kLibusbStartAttempts = 3;
std::atomic<int> g_failing_starts{0};  // test hook

// Takes one injected failure from the counter without going below zero, even when threads race. A
// failed exchange reloads `n`, and a successful one leaves it at the value before the decrement,
// so a counter of 1 becomes 0 and still returns true.
bool TakeInjectedStartFailure() {
    int n = g_failing_starts.load();
    while (n > 0 && !g_failing_starts.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}

struct Endpoints {
    // -1 means no usable setting was found; 0 is a valid interface number, so callers test for `<
    // 0`.
    int interface = -1;
    uint8_t out = 0;
    uint8_t in = 0;
};

// The first interface setting with a bulk OUT and a bulk IN endpoint.
Endpoints FindBulkEndpoints(libusb_device* dev) {
    Endpoints e;
    libusb_config_descriptor* config = nullptr;
    // A device that is not configured has no active descriptor, so its first configuration is
    // examined instead. When neither can be read, the result keeps interface -1.
    if (libusb_get_active_config_descriptor(dev, &config) != 0 &&
        libusb_get_config_descriptor(dev, 0, &config) != 0)
        return e;
    for (int i = 0; i < config->bNumInterfaces && e.interface < 0; ++i) {
        const libusb_interface& itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting && e.interface < 0; ++a) {
            const libusb_interface_descriptor& alt = itf.altsetting[a];
            // Reset for each alternate setting, so an OUT endpoint of one setting is never paired
            // with an IN endpoint of another. 0 can stand for "none yet" because endpoint 0 is the
            // control endpoint and is not listed here.
            uint8_t out = 0, in = 0;
            for (int k = 0; k < alt.bNumEndpoints; ++k) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[k];
                if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                    continue;
                // Bit 7 of the address is the direction: 0x81 is an IN endpoint, 0x02 an OUT one.
                // The first of each direction wins.
                if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
                    if (in == 0) in = ep.bEndpointAddress;
                } else if (out == 0) {
                    out = ep.bEndpointAddress;
                }
            }
            // Setting the interface number also ends both outer loops through their conditions.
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

// The system's node of a USB device given as a path: /dev/bus/usb/BBB/DDD.
bool ParseNodePath(const char* path, UsbName& name) {
    unsigned bus = 0, device = 0;
    char tail = 0;
    // `%c` catches trailing text: ".../001/004" converts two fields and passes, ".../001/004x"
    // converts three and is refused, as is a fourth digit.
    if (std::sscanf(path, "/dev/bus/usb/%3u/%3u%c", &bus, &device, &tail) != 2) return false;
    // Checked before the casts below, which would otherwise wrap 256 to 0.
    if (bus == 0 || bus > 255 || device == 0 || device > 255) return false;
    name.kind = UsbName::Kind::BusDevice;
    name.bus = static_cast<uint8_t>(bus);
    name.device = static_cast<uint8_t>(device);
    return true;
}

// Only the `First` kind consults `list`; a device named by bus position or by IDs matches even
// when its IDs are not listed.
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
        default:
            return std::string("cannot open ") + node + ": " + libusb_strerror(err);
    }
}

}  // namespace

std::string NodePath(uint8_t bus, uint8_t device) {
    char s[40];
    std::snprintf(s, sizeof s, "/dev/bus/usb/%03u/%03u", bus, device);
    return s;
}

std::string FoundScanner::Name() const {
    char s[16];
    std::snprintf(s, sizeof s, "usb:%03u:%03u", bus, device);
    return s;
}

int StartLibusb(libusb_context** ctx) {
    int r = LIBUSB_ERROR_OTHER;
    for (int attempt = 0; attempt < kLibusbStartAttempts; ++attempt) {
        *ctx = nullptr;
        // An injected failure uses up an attempt: with two injected the third attempt reaches
        // libusb_init, with three the whole start fails.
        r = TakeInjectedStartFailure() ? LIBUSB_ERROR_OTHER : libusb_init(ctx);
        if (r == 0) return 0;
    }
    *ctx = nullptr;
    return r;
}

void FailLibusbStarts(int n) { g_failing_starts.store(n); }

std::vector<FoundScanner> FindScanners(const DeviceList& list) {
    std::vector<FoundScanner> found;
    libusb_context* ctx = nullptr;
    if (StartLibusb(&ctx) != 0) return found;
    libusb_device** devs = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &devs);
    for (ssize_t i = 0; i < n; ++i) {
        UsbId id = IdsOf(devs[i]);
        if (!Listed(list, id) || FindBulkEndpoints(devs[i]).interface < 0) continue;
        found.push_back(
            FoundScanner{libusb_get_bus_number(devs[i]), libusb_get_device_address(devs[i]), id});
    }
    // On an error `n` is negative and there is no list to free. The 1 also drops the reference on
    // each device, which has to happen before the context ends.
    if (n >= 0) libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    return found;
}

bool OpenUsbByName(libusb_context* ctx, const char* path, OpenedUsb& opened, std::string& why) {
    // Clears the handle first, since the return value at the end is decided by whether it is set.
    opened = OpenedUsb{};
    UsbName name;
    if (!ParseUsbName(path, name) && !ParseNodePath(path, name)) {
        why = std::string("'") + path +
              "' is not a USB scanner name (usb, usb:BBB:DDD or usb:VVVV:PPPP)";
        return false;
    }
    DeviceList list;
    // The list file is read only for the plain "usb" name, so a missing or faulty one does not
    // stop an open by position or IDs.
    if (name.kind == UsbName::Kind::First) {
        list = ReadDeviceList();
        if (!list.problem.empty()) {
            why = list.problem;
            return false;
        }
        if (list.ids.empty()) {
            why = "no scanner IDs in the device list " +
                  (list.path.empty() ? DefaultDeviceListPath() : list.path) +
                  " (add a line `usb 0xVVVV 0xPPPP`, or name the scanner usb:VVVV:PPPP)";
            return false;
        }
    }
    libusb_device** devs = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &devs);
    libusb_device* chosen = nullptr;
    Endpoints ep;
    bool matched = false;
    // A match without the endpoints does not end the search; a later device with the same IDs may
    // have them. `matched` remembers it for the choice of message.
    for (ssize_t i = 0; i < n && chosen == nullptr; ++i) {
        if (!Matches(name, devs[i], list)) continue;
        matched = true;
        ep = FindBulkEndpoints(devs[i]);
        if (ep.interface >= 0) chosen = devs[i];
    }
    if (chosen == nullptr) {
        why = matched ? std::string("the USB device ") + path +
                            " has no bulk OUT and bulk IN endpoint: not a scanner"
                      : std::string("no USB device ") + path + " is connected";
    } else {
        // Filled in before the open, because the error text names the node from them.
        opened.bus = libusb_get_bus_number(chosen);
        opened.device = libusb_get_device_address(chosen);
        if (int r = libusb_open(chosen, &opened.handle); r != 0) {
            why = DescribeOpenError(r, opened.bus, opened.device);
            opened.handle = nullptr;
        } else {
            opened.interface = ep.interface;
            opened.ep_out = ep.out;
            opened.ep_in = ep.in;
        }
    }
    // Dropping the list's references leaves the chosen device valid, as an open handle holds its
    // own.
    if (n >= 0) libusb_free_device_list(devs, 1);
    return opened.handle != nullptr;
}

std::string WhyUsbOpenFails(const char* name) {
    libusb_context* ctx = nullptr;
    if (int r = StartLibusb(&ctx); r != 0)
        return std::string("libusb cannot start: ") + libusb_strerror(r);
    OpenedUsb opened;
    std::string why;
    // Makes a real open attempt and closes it at once; the handle must be closed before its
    // context ends. `why` is still empty after a success.
    if (OpenUsbByName(ctx, name, opened, why)) libusb_close(opened.handle);
    libusb_exit(ctx);
    return why;
}

}  // namespace kt::usb
