#include "device_openers.h"

#include "api/busy_guard.h"
#include "link/usb_link.h"
#include "state/shared_state.h"

namespace kt {

void NoteDeviceOpened() {
    SharedState& s = Shared();
    if (GuardHolder* own = OwnHolder(s)) own->DeviceOpen.store(1, std::memory_order_release);
    if (ScannerKernelDriverDetached())
        s.holders.KernelDriverDetached.store(1, std::memory_order_release);
}

void SettleKernelDriverBeforeClose() {
    if (LocalLink().DeviceHandle.state != platform::DeviceHandle::State::Open) return;
    SharedState& s = Shared();
    GuardHolder* own = OwnHolder(s);
    bool others = false;
    for (const GuardHolder& h : s.holders.slot)
        if (&h != own && h.DeviceOpen.load(std::memory_order_acquire) == 1 && HolderAlive(h))
            others = true;
    const bool give_back =
        !others && s.holders.KernelDriverDetached.exchange(0, std::memory_order_acq_rel) == 1;
    GiveBackKernelDriverAtClose(give_back);
    if (own != nullptr) own->DeviceOpen.store(0, std::memory_order_release);
}

}  // namespace kt
