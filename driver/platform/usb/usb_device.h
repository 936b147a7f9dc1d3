// A USB scanner reached through libusb-1.0 (usbfs): the device file behind the names "usb",
// "usb:BBB:DDD" and "usb:VVVV:PPPP". One write is one bulk OUT transfer, one read one bulk IN
// transfer of the requested size, each bounded by the driver's clock; a transfer that times out
// is cancelled and has ended before the call returns.
//
// Several processes share a scanner by exchange: the interface is claimed for one exchange (a
// packet write, or a read request with its answer) and released after it, under an advisory
// lock on the device's sysfs directory that makes the other processes' exchanges wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "usb_discovery.h"

namespace kt::usb {

struct UsbDevice;  // libusb context, handle, endpoints and the exchange lock

// Opens the scanner `name` names (a USB name, or a usbfs node /dev/bus/usb/BBB/DDD). On
// failure returns nullptr and leaves the reason, for a person, in `why`.
UsbDevice* OpenUsb(const char* name, std::string& why);
void CloseUsb(UsbDevice* d);
// "usb:BBB:DDD" of the open device, whichever name opened it.
std::string UsbIdentity(const UsbDevice* d);
// What names the scanner across restarts and re-plugs into the same port: its USB IDs and serial
// number where it has one, else its IDs and port path ("usb-port:VVVV:PPPP:BUS-P.P").
std::string UsbLastingIdentity(const UsbDevice* d);

// The device was unplugged: every further transfer fails at once.
bool UsbGone(const UsbDevice* d);

// One transfer; false on failure or time-out (then nothing is outstanding).
bool UsbTransfer(UsbDevice* d, bool write, uint8_t* buffer, size_t count, size_t& moved,
                 uint32_t timeout_ms);

// An exchange: takes the device for this process (waiting up to kExchangeWaitMs for another
// process's exchange to end). False when it could not: `busy` then says another holder kept it.
constexpr uint32_t kExchangeWaitMs = 2000;
bool BeginExchange(UsbDevice* d, bool& busy);
void EndExchange(UsbDevice* d);

}  // namespace kt::usb
