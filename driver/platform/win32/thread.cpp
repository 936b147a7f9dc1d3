#include "platform/thread.h"

#include <windows.h>

#include "platform/clock_internal.h"

namespace kt::platform {
namespace {

DWORD WINAPI ThreadMain(void* arg) {
    detail::RunThread(static_cast<detail::ThreadStart*>(arg));
    return 0;
}

HANDLE Handle(const WorkerThread& t) { return reinterpret_cast<HANDLE>(t.native); }

void Forget(WorkerThread& t) {
    CloseHandle(Handle(t));
    t.native = 0;
    t.started = false;
    t.exit.reset();
}

}  // namespace

bool StartThread(WorkerThread& t, ThreadFunction fn, void* arg) {
    auto exit = std::make_shared<ThreadExit>();
    detail::ReserveParticipant();
    auto* start = new detail::ThreadStart{fn, arg, exit};
    // The test hook fails the creation where the system would, so its clean-up runs too.
    HANDLE h =
        detail::CreationFails() ? nullptr : CreateThread(nullptr, 0, ThreadMain, start, 0, nullptr);
    if (h == nullptr) {
        delete start;
        detail::CancelReservation();
        return false;
    }
    t.native = reinterpret_cast<uintptr_t>(h);
    t.started = true;
    t.exit = std::move(exit);
    return true;
}

bool JoinThread(WorkerThread& t, uint32_t timeout_ms) {
    if (!t.started) return true;
    // Looked at first and without the driver's locks: in a process that is exiting the system
    // has already ended every other thread, wherever it was.
    if (WaitForSingleObject(Handle(t), 0) == WAIT_OBJECT_0 || WaitEvent(t.exit->done, timeout_ms)) {
        // Past its last use of the driver; its own end is not waited for, as a module being
        // unloaded holds the loader lock that a thread's end needs.
        Forget(t);
        return true;
    }
    return false;
}

void AbandonThread(WorkerThread& t) {
    if (t.started) Forget(t);
}

}  // namespace kt::platform
