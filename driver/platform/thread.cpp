#include "thread.h"

#include <pthread.h>

#include "platform/clock.h"
#include "platform/clock_internal.h"

namespace kt::platform {
namespace {

void* ThreadMain(void* arg) {
    detail::RunThread(static_cast<detail::ThreadStart*>(arg));
    return nullptr;
}

}  // namespace

bool StartThread(WorkerThread& t, ThreadFunction fn, void* arg) {
    auto exit = std::make_shared<ThreadExit>();
    detail::ReserveParticipant();
    auto* start = new detail::ThreadStart{fn, arg, exit};
    pthread_t thread{};
    // The test hook fails the creation where the system would, so its clean-up runs too.
    if (detail::CreationFails() || pthread_create(&thread, nullptr, ThreadMain, start) != 0) {
        delete start;
        detail::CancelReservation();
        return false;
    }
    t.native = static_cast<uintptr_t>(thread);
    t.started = true;
    t.exit = std::move(exit);
    return true;
}

bool JoinThread(WorkerThread& t, uint32_t timeout_ms) {
    if (!t.started) return true;
    if (!WaitEvent(t.exit->done, timeout_ms)) return false;
    {
        ClockIdleScope idle;  // the thread is past its last use of the clock
        pthread_join(static_cast<pthread_t>(t.native), nullptr);
    }
    t.started = false;
    t.exit.reset();
    return true;
}

void AbandonThread(WorkerThread& t) {
    if (t.started) pthread_detach(static_cast<pthread_t>(t.native));
    t.started = false;
    t.exit.reset();
}

}  // namespace kt::platform
