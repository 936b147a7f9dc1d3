// A USB scanner on an emulated USB bus (umockdev): the device is described in the testbed's
// sysfs (IDs, descriptors with one bulk OUT and one bulk IN endpoint) and its usbfs node is
// answered live, so real libusb runs unchanged in every process started with the umockdev
// preload library (the test binaries re-start themselves with it). Each bulk OUT transfer is
// one message to the virtual scanner's handler; its answers queue in the device's IN FIFO and
// bulk IN transfers take them. Interface claims are kept per opened node, as the kernel does:
// a claim held by another opener is refused with EBUSY.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/wire_server.h"

namespace kt::test {

struct UsbIds {
    uint16_t vendor = 0x1d6b;
    uint16_t product = 0x4b54;
};

class EmulatedUsbDevice {
  public:
    EmulatedUsbDevice(ktsim::MessageHandler handler, UsbIds ids = {}, uint8_t bus = 1,
                      uint8_t device = 5);
    ~EmulatedUsbDevice();
    EmulatedUsbDevice(const EmulatedUsbDevice&) = delete;
    EmulatedUsbDevice& operator=(const EmulatedUsbDevice&) = delete;

    // A second device on the bus that is not in the device list (or any IDs, with the same
    // endpoints).
    void AddOtherDevice(UsbIds ids, uint8_t device);

    std::string Name() const;    // "usb:BBB:DDD"
    std::string IdName() const;  // "usb:VVVV:PPPP"
    UsbIds Ids() const;

    // Unplugged: transfers in flight end with the device gone, every later request fails with
    // ENODEV and the device leaves the bus. Plug brings it back (a new device number, as a
    // re-plug gives).
    void Unplug();
    void Plug();

    // A kernel driver bound to the interface (as a printer-class driver might be): openers see
    // it through USBDEVFS_GETDRIVER and may disconnect it, and connect it again.
    void BindKernelDriver(const char* name);
    bool KernelDriverBound() const;

    // Every bulk transfer submitted: direction, length asked for, and the first bytes of an OUT.
    struct Submitted {
        bool in = false;
        int length = 0;
        std::vector<uint8_t> head;
    };
    std::vector<Submitted> Transfers() const;

    // Bulk transfers submitted and not yet reaped, over every opener.
    int OutstandingTransfers() const;
    // Openers that hold the interface claimed right now.
    int ClaimsHeld() const;
    // Claims refused because another opener held the interface.
    int ClaimsRefused() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Whether this process runs with the umockdev preload library (it re-starts itself with it
// before main when it does not).
bool UnderUmockdev();

}  // namespace kt::test
