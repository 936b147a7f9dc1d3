// Who holds a USB scanner's interface when a claim is refused: this driver's own processes (a
// scan or call of another process of it, which holds the exchange lock on the device's sysfs
// directory), or another program or a kernel driver.
#pragma once

#include <cstdint>
#include <string>

namespace kt::usb {

// The device's directory in sysfs (found by bus and device number), opened read-only: the object
// the driver's processes lock for an exchange. -1 when it is not found.
int OpenSysfsDirectory(uint8_t bus, uint8_t device);

// For a person, when something outside this driver's processes holds the interface of the
// scanner `name` names: "another program holds the scanner's USB interface at usb:BBB:DDD",
// naming the kernel driver bound to it or the processes that have its node open where the
// system tells. Empty when nothing outside holds it now (the claim is granted, or one of the
// driver's processes has the device).
std::string ForeignInterfaceHolder(const char* name);

}  // namespace kt::usb
