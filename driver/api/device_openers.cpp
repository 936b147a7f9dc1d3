#include "device_openers.h"

#include "link/usb_link.h"
#include "platform/shared_section.h"
#include "state/shared_state.h"

namespace kt {

void NoteDeviceOpened() {
    if (ScannerKernelDriverDetached())
        Shared().holders.KernelDriverDetached.store(1, std::memory_order_release);
}

void SettleKernelDriverBeforeClose() {
    if (LocalLink().DeviceHandle.state != platform::DeviceHandle::State::Open) return;
    // Every process with the scanner's device open is attached to the scanner's section.
    const bool give_back =
        platform::AloneInSharedSection() &&
        Shared().holders.KernelDriverDetached.exchange(0, std::memory_order_acq_rel) == 1;
    GiveBackKernelDriverAtClose(give_back);
}

}  // namespace kt
