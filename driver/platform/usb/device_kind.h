// What a device path is before anything is opened: a USB scanner name or node (libusb), a
// socket (the virtual scanner), a character device of the USB scanner class, or something that
// is no scanner (with the reason). Shared by the device file and the command line's messages.
#pragma once

#include <string>

namespace kt::usb {

enum class DeviceKind { Usb, Socket, ScannerCharacterDevice, Refused };

// `why` receives the reason for Refused (the system's reason when the path cannot be examined).
DeviceKind ClassifyDevicePath(const char* path, std::string& why);

}  // namespace kt::usb
