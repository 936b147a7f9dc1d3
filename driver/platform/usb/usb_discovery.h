// Finding USB scanners with libusb: which connected devices the device list names, and opening
// the one a name chooses with the reason, for a person, when that fails. Used by the device
// link and by the command line's `list`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device_list.h"

struct libusb_context;
struct libusb_device_handle;

namespace kt::usb {

struct FoundScanner {
    uint8_t bus = 0;
    uint8_t device = 0;
    UsbId id;
    // Listing only: a device of a listed ID that is no scanner (`scanner` false, `problem` says
    // what it is), or a scanner that cannot be opened now (`problem` says why).
    bool scanner = true;
    std::string problem;
    std::string Name() const;  // "usb:BBB:DDD"
};

// Starts a libusb context: 0, or libusb's error. A start can fail for a moment when another
// process starts libusb at the same instant (setting up the hot-plug monitor's socket failed), so
// a failed start is made again, a few times at most, before its error is given.
int StartLibusb(libusb_context** ctx);
// Test hook: the next `n` starts fail as a failed hot-plug monitor does (0 turns it off).
void FailLibusbStarts(int n);

// Connected scanners whose IDs are in `list` (the scanner's vendor-specific interface with one
// bulk OUT and one bulk IN endpoint), by bus and port path. `listing`: also the devices of those
// IDs that are no scanner, and whether each scanner can be opened. Empty when libusb cannot start
// (`start_failure` then says so, with libusb's reason).
std::vector<FoundScanner> FindScanners(const DeviceList& list, bool listing = false,
                                       std::string* start_failure = nullptr);

// The device a name chooses, opened: its handle, the interface with the bulk endpoints, and
// where it is on the bus.
struct OpenedUsb {
    libusb_device_handle* handle = nullptr;
    int interface = -1;
    uint8_t ep_out = 0;
    uint8_t ep_in = 0;
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t configuration = 0;  // the configuration and alternate setting that hold them
    uint8_t alternate = 0;
    uint16_t packet_size = 0;
};

// Opens the device `name` chooses ("usb", "usb:BBB:DDD", "usb:VVVV:PPPP" or the node
// /dev/bus/usb/BBB/DDD) in `ctx`. False with the reason in `why`; a device that is no scanner is
// never opened.
bool OpenUsbByName(libusb_context* ctx, const char* name, OpenedUsb& opened, std::string& why);

// Why opening `name` fails now (empty when it opens), for a message after a failed open.
std::string WhyUsbOpenFails(const char* name);

// The node of a USB device: /dev/bus/usb/BBB/DDD.
std::string NodePath(uint8_t bus, uint8_t device);

}  // namespace kt::usb
