// Which processes of a scanner have its device open, kept in the scanner's section: a kernel
// driver that one of them detached from the scanner's interface is given back only by the last
// one to close the device, never under another process still using it.
#pragma once

namespace kt {

// After this process opened the scanner's device (and joined its section).
void NoteDeviceOpened();
// Before this process closes the scanner's device: decides whether the close gives the kernel
// driver back (only when no other living process of the scanner has the device open).
void SettleKernelDriverBeforeClose();

}  // namespace kt
