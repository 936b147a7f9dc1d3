#include "usb_discovery.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kt::usb {
namespace {

// Starts made before a failure is given. Two starts collide only while both set up their
// monitor sockets, and the second attempt comes after the other process's has been set up.
constexpr int kLibusbStartAttempts = 3;
std::atomic<int> g_failing_starts{0};  // test hook

bool TakeInjectedStartFailure() {
    int n = g_failing_starts.load();
    while (n > 0 && !g_failing_starts.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}

// The scanner's interface: vendor-specific class, one bulk OUT and one bulk IN endpoint and
// nothing else, in whichever configuration and alternate setting holds it (the active
// configuration is looked at first). `what` names the class of a device that has none.
struct Endpoints {
    int interface = -1;
    uint8_t out = 0;
    uint8_t in = 0;
    uint8_t configuration = 0;
    uint8_t alternate = 0;
    uint16_t packet_size = 0;
    uint8_t other_class = 0;  // the class of the first interface, when no scanner's is found
};

constexpr uint8_t kVendorClass = 0xFF;

const char* ClassName(uint8_t cls) {
    switch (cls) {
        case 0x01:
            return "an audio";
        case 0x02:
        case 0x0A:
            return "a communications";
        case 0x03:
            return "a human-interface";
        case 0x06:
            return "an imaging";
        case 0x07:
            return "a printer";
        case 0x08:
            return "a mass-storage";
        case 0x09:
            return "a hub";
        case 0x0E:
            return "a video";
        case 0xE0:
            return "a wireless";
        case kVendorClass:
            return "a vendor-specific";
        default:
            return "another";
    }
}

bool ScannerSetting(const libusb_interface_descriptor& alt, Endpoints& e) {
    if (alt.bInterfaceClass != kVendorClass || alt.bNumEndpoints != 2) return false;
    uint8_t out = 0, in = 0;
    uint16_t size = 0;
    for (int k = 0; k < alt.bNumEndpoints; ++k) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[k];
        if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
            return false;
        if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN)
            in = ep.bEndpointAddress;
        else
            out = ep.bEndpointAddress;
        size = ep.wMaxPacketSize;
    }
    if (out == 0 || in == 0) return false;
    e.interface = alt.bInterfaceNumber;
    e.out = out;
    e.in = in;
    e.alternate = alt.bAlternateSetting;
    e.packet_size = size;
    return true;
}

bool SearchConfiguration(const libusb_config_descriptor* config, Endpoints& e) {
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            if (ScannerSetting(itf.altsetting[a], e)) {
                e.configuration = config->bConfigurationValue;
                return true;
            }
            if (e.other_class == 0) e.other_class = itf.altsetting[a].bInterfaceClass;
        }
    }
    return false;
}

Endpoints FindBulkEndpoints(libusb_device* dev) {
    Endpoints e;
    libusb_config_descriptor* config = nullptr;
    int active = -1;
    if (libusb_get_active_config_descriptor(dev, &config) == 0) {
        active = config->bConfigurationValue;
        bool found = SearchConfiguration(config, e);
        libusb_free_config_descriptor(config);
        if (found) return e;
    }
    libusb_device_descriptor d{};
    libusb_get_device_descriptor(dev, &d);
    for (uint8_t i = 0; i < d.bNumConfigurations; ++i) {
        if (libusb_get_config_descriptor(dev, i, &config) != 0) continue;
        bool found = config->bConfigurationValue != active && SearchConfiguration(config, e);
        libusb_free_config_descriptor(config);
        if (found) return e;
    }
    return e;
}

std::string NotAScanner(const Endpoints& e) {
    return std::string("not a scanner (") + ClassName(e.other_class) +
           " interface, not the scanner's vendor-specific one with one bulk OUT and one bulk IN "
           "endpoint)";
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
                   " (install the udev rule 60-ktscan.rules with `make install`, then run "
                   "`udevadm control --reload-rules && udevadm trigger` or re-plug the scanner; "
                   "or join the `scanner` group)";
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
        r = TakeInjectedStartFailure() ? LIBUSB_ERROR_OTHER : libusb_init(ctx);
        if (r == 0) return 0;
    }
    *ctx = nullptr;
    return r;
}

void FailLibusbStarts(int n) { g_failing_starts.store(n); }

namespace {

// Connected devices in the order a person reads them: by bus, then port path.
std::vector<libusb_device*> SortedDevices(libusb_device** devs, ssize_t n) {
    struct Place {
        libusb_device* dev;
        uint8_t bus;
        std::vector<uint8_t> ports;
    };
    std::vector<Place> places;
    for (ssize_t i = 0; i < n; ++i) {
        uint8_t ports[8];
        int depth = libusb_get_port_numbers(devs[i], ports, sizeof ports);
        places.push_back(Place{devs[i], libusb_get_bus_number(devs[i]),
                               std::vector<uint8_t>(ports, ports + std::max(depth, 0))});
    }
    std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.ports < b.ports;
    });
    std::vector<libusb_device*> sorted;
    for (const Place& p : places) sorted.push_back(p.dev);
    return sorted;
}

}  // namespace

std::vector<FoundScanner> FindScanners(const DeviceList& list, bool listing,
                                       std::string* start_failure) {
    std::vector<FoundScanner> found;
    libusb_context* ctx = nullptr;
    if (int r = StartLibusb(&ctx); r != 0) {
        if (start_failure != nullptr)
            *start_failure = std::string("libusb cannot start: ") + libusb_strerror(r);
        return found;
    }
    libusb_device** devs = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &devs);
    for (libusb_device* dev : SortedDevices(devs, n)) {
        UsbId id = IdsOf(dev);
        if (!Listed(list, id)) continue;
        FoundScanner s;
        s.bus = libusb_get_bus_number(dev);
        s.device = libusb_get_device_address(dev);
        s.id = id;
        Endpoints ep = FindBulkEndpoints(dev);
        if (ep.interface < 0) {
            if (!listing) continue;
            s.scanner = false;
            s.problem = NotAScanner(ep);
        } else if (listing) {
            // Only opened to learn whether it can be: nothing is claimed, detached or sent.
            libusb_device_handle* h = nullptr;
            if (int r = libusb_open(dev, &h); r != 0)
                s.problem = DescribeOpenError(r, s.bus, s.device);
            else
                libusb_close(h);
        }
        found.push_back(std::move(s));
    }
    if (n >= 0) libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    return found;
}

bool OpenUsbByName(libusb_context* ctx, const char* path, OpenedUsb& opened, std::string& why) {
    opened = OpenedUsb{};
    UsbName name;
    if (!ParseUsbName(path, name) && !ParseNodePath(path, name)) {
        why = std::string("'") + path +
              "' is not a USB scanner name (usb, usb:BBB:DDD or usb:VVVV:PPPP)";
        return false;
    }
    DeviceList list;
    if (name.kind == UsbName::Kind::First) {
        list = ReadDeviceList();
        if (list.ids.empty()) {
            why = NoScannerIds(list) +
                  " (add a line `usb 0xVVVV 0xPPPP`, or name the scanner usb:VVVV:PPPP)";
            return false;
        }
    }
    libusb_device** devs = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &devs);
    libusb_device* chosen = nullptr;
    Endpoints ep, refused;
    libusb_device* other = nullptr;  // the first device the name matched that is no scanner
    for (libusb_device* dev : SortedDevices(devs, n)) {
        if (!Matches(name, dev, list)) continue;
        ep = FindBulkEndpoints(dev);
        if (ep.interface >= 0) {
            chosen = dev;
            break;
        }
        if (other == nullptr) {
            other = dev;
            refused = ep;
        }
    }
    if (chosen == nullptr && other != nullptr) {
        char where[16];
        std::snprintf(where, sizeof where, "usb:%03u:%03u", libusb_get_bus_number(other),
                      libusb_get_device_address(other));
        why = std::string("the USB device ") + where + " is " + NotAScanner(refused) +
              ": it was not opened";
    } else if (chosen == nullptr) {
        why = std::string("no USB device ") + path + " is connected";
    } else {
        opened.bus = libusb_get_bus_number(chosen);
        opened.device = libusb_get_device_address(chosen);
        if (int r = libusb_open(chosen, &opened.handle); r != 0) {
            why = DescribeOpenError(r, opened.bus, opened.device);
            opened.handle = nullptr;
        } else {
            opened.interface = ep.interface;
            opened.ep_out = ep.out;
            opened.ep_in = ep.in;
            opened.configuration = ep.configuration;
            opened.alternate = ep.alternate;
            opened.packet_size = ep.packet_size;
        }
    }
    if (n >= 0) libusb_free_device_list(devs, 1);
    return opened.handle != nullptr;
}

std::string WhyUsbOpenFails(const char* name) {
    libusb_context* ctx = nullptr;
    if (int r = StartLibusb(&ctx); r != 0)
        return std::string("libusb cannot start: ") + libusb_strerror(r);
    OpenedUsb opened;
    std::string why;
    if (OpenUsbByName(ctx, name, opened, why)) libusb_close(opened.handle);
    libusb_exit(ctx);
    return why;
}

}  // namespace kt::usb
