// A USB scanner on an emulated USB bus (umockdev): the device is described in the testbed's
// sysfs (IDs, descriptors) and its usbfs node is answered live, so real libusb runs unchanged in
// every process started with the umockdev preload library (the test binaries re-start themselves
// with it). Each bulk OUT transfer is one message to the virtual scanner's handler; its answers
// queue in the device's IN pipe as packets of the endpoint's size, and bulk IN transfers take
// them.
//
// The device is as strict as a kernel and a host controller: a claim is refused while a kernel
// driver is bound or another opener holds the interface; a transfer is taken only on an
// endpoint of the interface's current alternate setting in the active configuration; an IN
// transfer completes when its buffer is full or a short packet (a zero-length one too) ends it;
// a halted endpoint fails every transfer until its halt is cleared; each URB is one transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/wire_server.h"

namespace kt::test {

struct UsbIds {
    uint16_t vendor = 0x1d6b;
    uint16_t product = 0x4b54;
};

// What the device presents: the class of its one interface, where the bulk pair lives
// (alternate setting, configuration), the endpoint order in the descriptor and the packet size.
struct UsbShape {
    uint8_t interface_class = 0xFF;  // vendor-specific; 0x08 mass storage, 0x07 printer
    // 1: alternate setting 0 has no endpoints, setting 1 holds the bulk pair.
    uint8_t alternate = 0;
    // 2: configuration 1 holds a vendor interface without endpoints, configuration 2 the pair.
    uint8_t configuration = 1;
    uint8_t active_configuration = 1;  // at plug-in; 0 leaves the device unconfigured
    bool in_endpoint_first = false;
    uint16_t packet_size = 512;
    // Not 0: a configuration change fails with this error (a hub that cannot power the device).
    int refuse_configuration = 0;
};

class EmulatedUsbDevice {
  public:
    EmulatedUsbDevice(ktsim::MessageHandler handler, UsbIds ids = {}, uint8_t bus = 1,
                      uint8_t device = 5, UsbShape shape = {});
    ~EmulatedUsbDevice();
    EmulatedUsbDevice(const EmulatedUsbDevice&) = delete;
    EmulatedUsbDevice& operator=(const EmulatedUsbDevice&) = delete;

    // Another device on the bus (any IDs and shape): its node answers like the scanner's, but
    // nothing behind it takes messages. Returns its index for the queries below (the scanner
    // is 0).
    int AddOtherDevice(UsbIds ids, uint8_t device, UsbShape shape = {});

    std::string Name() const;    // "usb:BBB:DDD"
    std::string IdName() const;  // "usb:VVVV:PPPP"
    UsbIds Ids() const;

    // Unplugged: transfers in flight end with the device gone, every later request fails with
    // ENODEV and the device leaves the bus. Plug brings it back (a new device number, as a
    // re-plug gives).
    void Unplug();
    void Plug();

    // A kernel driver bound to the interface (as a printer-class driver might be): openers see
    // it through USBDEVFS_GETDRIVER and may disconnect it, and connect it again. `refuse_errno`
    // other than 0: the kernel refuses to disconnect it with that error.
    void BindKernelDriver(const char* name, int refuse_errno = 0, int which = 0);
    bool KernelDriverBound(int which = 0) const;

    // Transfer behaviours. SplitAnswers: every answer longer than `first_piece` comes as a short
    // packet of that many bytes and then the rest. EndAnswersWithZeroLengthPacket: an answer of
    // an exact multiple of the packet size is followed by a zero-length packet. StallOnce: the
    // next transfer on the IN (or OUT) endpoint stalls it, and it stays halted until cleared.
    // DelayNextAnswer: the next answer is held back until the IN transfer waiting for it is
    // cancelled, then arrives (a late answer); `held` runs when it is held back.
    void SplitAnswers(int first_piece);
    void EndAnswersWithZeroLengthPacket(bool on);
    void StallOnce(bool in);
    void DelayNextAnswer(std::function<void()> held);

    // Every bulk transfer submitted: direction, length asked for, and the first bytes of an OUT.
    struct Submitted {
        bool in = false;
        int length = 0;
        std::vector<uint8_t> head;
    };
    std::vector<Submitted> Transfers(int which = 0) const;

    // Bulk transfers submitted and not yet reaped, over every opener.
    int OutstandingTransfers() const;
    // Openers that hold the interface claimed right now.
    int ClaimsHeld() const;
    // Claims refused because another opener or a kernel driver held the interface.
    int ClaimsRefused() const;
    // Claims granted so far (each one a driver bind on a real kernel).
    int ClaimsGranted() const;
    // Halts cleared so far, and whether an endpoint is halted now.
    int HaltsCleared() const;
    bool Halted(bool in) const;
    uint8_t ActiveConfiguration() const;
    uint8_t AlternateSetting() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Whether this process runs with the umockdev preload library (it re-starts itself with it
// before main when it does not).
bool UnderUmockdev();

}  // namespace kt::test
