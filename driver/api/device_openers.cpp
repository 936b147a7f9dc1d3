#include "device_openers.h"

#include "link/usb_link.h"
#include "platform/process_identity.h"
#include "state/shared_state.h"

namespace kt {
namespace {

platform::ProcessIdentity IdentityOf(const DeviceOpener& o) {
    return {o.Pid.load(std::memory_order_acquire),
            (uint64_t{o.StartHigh.load(std::memory_order_relaxed)} << 32) |
                o.StartLow.load(std::memory_order_relaxed)};
}

bool IsMe(const DeviceOpener& o, const platform::ProcessIdentity& me) {
    const platform::ProcessIdentity id = IdentityOf(o);
    return id.pid == me.pid && id.start == me.start;
}

// A record of a process that has ended is free again (it closed nothing, but has nothing open).
bool FreeOrEnded(DeviceOpener& o) {
    const platform::ProcessIdentity id = IdentityOf(o);
    if (id.pid == 0) return true;
    if (id.pid == kHolderClaiming || platform::ProcessAlive(id)) return false;
    uint32_t pid = id.pid;
    return o.Pid.compare_exchange_strong(pid, 0, std::memory_order_acq_rel);
}

}  // namespace

void NoteDeviceOpened() {
    GuardHolders& h = Shared().holders;
    const platform::ProcessIdentity me = platform::CurrentProcess();
    bool recorded = false;
    for (const DeviceOpener& o : h.opener) recorded = recorded || IsMe(o, me);
    for (DeviceOpener& o : h.opener) {
        if (recorded) break;
        uint32_t free = 0;
        if (!FreeOrEnded(o) ||
            !o.Pid.compare_exchange_strong(free, kHolderClaiming, std::memory_order_acq_rel))
            continue;
        o.StartLow.store(static_cast<uint32_t>(me.start), std::memory_order_relaxed);
        o.StartHigh.store(static_cast<uint32_t>(me.start >> 32), std::memory_order_relaxed);
        o.Pid.store(me.pid, std::memory_order_release);
        recorded = true;
    }
    // With every record taken, this process goes unrecorded: the others then never count as
    // alone, so a detached kernel driver is kept rather than taken from under this one.
    if (!recorded) h.KernelDriverKeep.store(1, std::memory_order_release);
    if (ScannerKernelDriverDetached()) h.KernelDriverDetached.store(1, std::memory_order_release);
}

void SettleKernelDriverBeforeClose() {
    if (LocalLink().DeviceHandle.state != platform::DeviceHandle::State::Open) return;
    GuardHolders& h = Shared().holders;
    const platform::ProcessIdentity me = platform::CurrentProcess();
    bool others = h.KernelDriverKeep.load(std::memory_order_acquire) != 0;
    for (DeviceOpener& o : h.opener) {
        if (IsMe(o, me))
            o.Pid.store(0, std::memory_order_release);
        else if (!FreeOrEnded(o))
            others = true;
    }
    const bool give_back =
        !others && h.KernelDriverDetached.exchange(0, std::memory_order_acq_rel) == 1;
    GiveBackKernelDriverAtClose(give_back);
}

}  // namespace kt
