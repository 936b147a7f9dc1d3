// The scanner's device file on Windows: the still-image driver's device path, or a message-mode
// named pipe served by the virtual scanner, opened with CreateFileA for overlapped I/O. One file
// write is one transfer and one file read returns one transfer, as on a USB bulk pipe.
//
// A transfer the system reports as pending stays in this thread's record until it completes:
// WaitDeviceReady waits for its event, and after a time-out cancels it and waits for the
// cancellation to complete, so no transfer is ever left to land in a buffer that went out of use.
#include "platform/device_file.h"

#include <windows.h>

#include "platform/clock.h"
#include "platform/clock_internal.h"

namespace kt::platform {
namespace {

static_assert(sizeof(HANDLE) == sizeof(int), "the 32-bit module keeps its handle in an int");

HANDLE ToHandle(const DeviceHandle& h) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h.fd));
}

bool Usable(const DeviceHandle& h) { return h.state == DeviceHandle::State::Open; }

// The one transfer of this thread that the system has not finished yet, or has finished while
// the caller was waiting for it.
struct PendingTransfer {
    bool active = false;
    bool write = false;
    bool completed = false;  // finished successfully; `moved` bytes
    DWORD moved = 0;
    HANDLE file = nullptr;
    OVERLAPPED record{};
};
thread_local PendingTransfer t_pending;

void Finish(PendingTransfer& p) {
    if (p.record.hEvent) CloseHandle(p.record.hEvent);
    p = PendingTransfer{};
}

// Waits up to timeout_ms of real time for the pending transfer. On a time-out the transfer is
// cancelled and its completion awaited before the record is given up.
bool AwaitPending(PendingTransfer& p, DWORD timeout_ms) {
    DWORD r = WaitForSingleObject(p.record.hEvent, timeout_ms);
    if (r == WAIT_OBJECT_0) {
        DWORD n = 0;
        if (!GetOverlappedResult(p.file, &p.record, &n, FALSE)) {
            Finish(p);
            return false;
        }
        ::ResetEvent(p.record.hEvent);
        p.completed = true;
        p.moved = n;
        return true;
    }
    return false;
}

void CancelPending(PendingTransfer& p) {
    if (!p.active) return;
    if (!p.completed) {
        DWORD n = 0;
        CancelIoEx(p.file, &p.record);
        GetOverlappedResult(p.file, &p.record, &n, TRUE);  // until the system let go of it
    }
    Finish(p);
}

// Starts one overlapped transfer, or hands over the one that completed while it was pending.
TransferResult Start(const DeviceHandle& h, bool write, uint8_t* buffer, size_t count,
                     size_t& moved) {
    moved = 0;
    if (!Usable(h)) return TransferResult::Failed;
    PendingTransfer& p = t_pending;
    if (p.active) {
        if (p.write != write || p.file != ToHandle(h)) {
            CancelPending(p);
        } else if (p.completed) {
            moved = p.moved;
            Finish(p);
            return TransferResult::Done;
        } else {
            return TransferResult::Pending;
        }
    }
    p.record = OVERLAPPED{};
    p.record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!p.record.hEvent) return TransferResult::Failed;
    p.file = ToHandle(h);
    p.write = write;
    DWORD n = 0;
    BOOL ok = write ? WriteFile(p.file, buffer, static_cast<DWORD>(count), &n, &p.record)
                    : ReadFile(p.file, buffer, static_cast<DWORD>(count), &n, &p.record);
    if (ok) {
        Finish(p);
        moved = n;
        return TransferResult::Done;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        Finish(p);
        return TransferResult::Failed;
    }
    p.active = true;
    return TransferResult::Pending;
}

}  // namespace

bool OpenDevice(const char* path, DeviceHandle& h) {
    h = DeviceHandle{};
    h.state = DeviceHandle::State::Invalid;
    if (path == nullptr) return false;
    HANDLE f = INVALID_HANDLE_VALUE;
    // A pipe whose every instance is taken (its server is between accepting one client and
    // offering the next instance) is waited for, as a pipe client does; nothing else is tried
    // again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        f = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (f != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) break;
        if (!WaitNamedPipeA(path, 2000)) break;
    }
    if (f == INVALID_HANDLE_VALUE) return false;
    if (GetFileType(f) == FILE_TYPE_PIPE) {
        // The virtual scanner's pipe: one message per transfer.
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (!SetNamedPipeHandleState(f, &mode, nullptr, nullptr)) {
            CloseHandle(f);
            return false;
        }
        h.is_socket = true;
    }
    h.fd = static_cast<int>(reinterpret_cast<intptr_t>(f));
    h.state = DeviceHandle::State::Open;
    h.identity = path;
    h.lasting_identity = std::string("path:") + path;
    return true;
}

void CloseDevice(DeviceHandle& h) {
    if (h.state == DeviceHandle::State::Open) {
        if (t_pending.active && t_pending.file == ToHandle(h)) CancelPending(t_pending);
        CloseHandle(ToHandle(h));
    }
    h = DeviceHandle{};
}

// The still-image driver and the pipe serve one exchange at a time per handle by themselves.
bool BeginExchange(DeviceHandle& h) {
    h.busy = false;
    return true;
}

void EndExchange(DeviceHandle&) {}

void KeepDeviceTaken(DeviceHandle&, bool) {}

bool DetachedKernelDriver(const DeviceHandle&) { return false; }

void GiveBackKernelDriverAtClose(DeviceHandle&, bool) {}

TransferResult TryWrite(const DeviceHandle& h, const uint8_t* bytes, size_t count, size_t& moved,
                        bool answered) {
    const bool fresh = !t_pending.active;
    if (h.is_socket && fresh) detail::MessageSent();
    TransferResult r = Start(h, true, const_cast<uint8_t*>(bytes), count, moved);
    if (r == TransferResult::Failed && h.is_socket && fresh) detail::MessageNotSent();
    if (r == TransferResult::Done && h.is_socket && !answered) detail::AwaitMessagesHandled();
    return r;
}

TransferResult TryRead(const DeviceHandle& h, uint8_t* buffer, size_t count, size_t& moved) {
    TransferResult r = Start(h, false, buffer, count, moved);
    if (r == TransferResult::Done && h.is_socket) detail::AnswerReceived();
    return r;
}

void DiscardStaleAnswers(const DeviceHandle& h) {
    if (!Usable(h) || !h.is_socket) return;
    // A late answer that came after its read had timed out sits in the pipe: read it away.
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(ToHandle(h), nullptr, 0, nullptr, &available, nullptr) || available == 0)
            return;
        uint8_t scratch[512];
        size_t moved = 0;
        if (Start(h, false, scratch, sizeof scratch, moved) == TransferResult::Pending)
            CancelPending(t_pending);
        // ERROR_MORE_DATA leaves the rest of a long message: PeekNamedPipe sees it next round.
    }
}

bool WaitDeviceReady(const DeviceHandle& h, bool for_write, uint32_t timeout_ms) {
    if (!Usable(h)) return false;
    PendingTransfer& p = t_pending;
    if (!p.active || p.completed) return true;
    if (p.write != for_write) return true;  // Start() cancels it and starts the other one
    if (!VirtualClockActive()) {
        if (AwaitPending(p, timeout_ms)) return true;
        CancelPending(p);
        return false;
    }
    // Virtual clock: hold the clock while the device may still answer; once the device side
    // declares itself silent, stop holding it so the deadline arrives when every thread lets
    // time move.
    uint64_t deadline = NowMicros() + uint64_t{timeout_ms} * 1000;
    for (;;) {
        if (AwaitPending(p, 1)) return true;
        if (!p.active) return false;  // GetOverlappedResult failed
        if (NowMicros() >= deadline) break;
        if (VirtualDeviceIsSilent()) {
            std::unique_lock<std::mutex> lock(detail::WaitMutex());
            detail::TimedWait(lock, deadline, detail::SilenceKey(),
                              [] { return !detail::DeviceSilentLocked(); });
        }
    }
    CancelPending(p);
    return false;
}

}  // namespace kt::platform
