// The scanner's device file. A Unix socket path is connected as SOCK_SEQPACKET (one message
// per transfer, like a USB bulk pipe); a USB scanner ("usb", "usb:BBB:DDD", "usb:VVVV:PPPP" or
// its node /dev/bus/usb/BBB/DDD) is reached through libusb; a character device of the USB
// scanner class is opened read/write; anything else is refused before anything is sent. The handle
// keeps its own "none" and "invalid" states so that a transfer on either fails without ever
// reaching a descriptor (descriptor 0 is standard input on POSIX).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kt::usb {
struct UsbDevice;
}

namespace kt::platform {

// Time-outs of one transfer, in milliseconds of the driver's clock.
constexpr uint32_t kDeviceWriteTimeoutMs = 30000;
constexpr uint32_t kDeviceReadTimeoutMs = 10000;

struct DeviceHandle {
    enum class State : uint8_t { None, Invalid, Open };
    State state = State::None;
    int fd = -1;
    bool is_socket = false;
    usb::UsbDevice* usb = nullptr;  // a USB scanner through libusb
    bool busy = false;              // the last exchange could not take the device
    std::string open_failure;       // why the last open failed, for a person
    // Which device is open, the same for every name of it: "usb:BBB:DDD" for a USB scanner,
    // else the resolved path. State that belongs to one device can be keyed by it.
    std::string identity;
    // Which scanner is open, the same across restarts and re-plugs (what its calibration is
    // kept by): a USB scanner's serial number, else its port; else the resolved path.
    std::string lasting_identity;
};

// Opens `path`; on failure the handle becomes Invalid and false is returned.
bool OpenDevice(const char* path, DeviceHandle& h);
void CloseDevice(DeviceHandle& h);

enum class TransferResult : uint8_t { Done, Pending, Failed };

// One transfer attempt that does not block: Done (with `moved` bytes), Pending (the device is
// not ready: wait and try again), or Failed.
// `answered`: the device replies to this message (a read request); with an in-process device on
// the virtual clock the write then need not wait until the device has handled it.
TransferResult TryWrite(const DeviceHandle& h, const uint8_t* bytes, size_t count, size_t& moved,
                        bool answered = false);
TransferResult TryRead(const DeviceHandle& h, uint8_t* buffer, size_t count, size_t& moved);

// An exchange with the device (one packet write, or a read request with its answer): on a USB
// scanner shared by several processes it takes the device for this process. False when the
// device could not be taken (`h.busy` tells whether another holder kept it).
bool BeginExchange(DeviceHandle& h);
void EndExchange(DeviceHandle& h);

struct ExchangeScope {
    explicit ExchangeScope(DeviceHandle& h) : handle(h), ok(BeginExchange(h)) {}
    ~ExchangeScope() {
        if (ok) EndExchange(handle);
    }
    ExchangeScope(const ExchangeScope&) = delete;
    ExchangeScope& operator=(const ExchangeScope&) = delete;
    DeviceHandle& handle;
    bool ok;
};

// Throws away answers that nobody asked for (one that came after its read had timed out), so
// they cannot be taken for the answer to the next request.
void DiscardStaleAnswers(const DeviceHandle& h);

// Waits until the device is ready for a write (or has data to read) or timeout_ms passed on
// the driver's clock. False on time-out, a closed peer with nothing to read, or an error.
bool WaitDeviceReady(const DeviceHandle& h, bool for_write, uint32_t timeout_ms);

}  // namespace kt::platform
