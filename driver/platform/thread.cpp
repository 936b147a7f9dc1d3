/*
 * Runs a function on a thread and sets a shared event when it returns, so a join can wait on that
 * event with a limit first. The clock's participant is reserved before the thread exists; the new
 * thread adopts it, or a failed creation cancels it. Join or abandon a worker before reusing or
 * destroying it, since a joinable std::thread would terminate the program.
 */
#include "thread.h"

#include <atomic>
#include <system_error>

#include "platform/clock.h"
#include "platform/clock_internal.h"
#include "platform/thread_priority.h"

namespace kt::platform {
namespace {

std::atomic<bool> g_fail_creation{false};

}  // namespace

bool StartThread(WorkerThread& t, ThreadFunction fn, void* arg) {
    auto exit = std::make_shared<ThreadExit>();
    detail::ReserveParticipant();
    try {
        // The test hook fails the creation where the system would, so its clean-up runs too.
        if (g_fail_creation.load())
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        // The copy of exit keeps the event alive after AbandonThread drops the owner's reference.
        t.thread = std::thread([fn, arg, exit] {
            detail::AdoptParticipant();
            RaiseThreadPriority();
            fn(arg);
            SetEvent(exit->done);
        });
    } catch (const std::system_error&) {
        detail::CancelReservation();
        return false;
    }
    t.exit = std::move(exit);
    return true;
}

bool JoinThread(WorkerThread& t, uint32_t timeout_ms) {
    if (!t.thread.joinable()) return true;
    // A time-out changes nothing, so the caller can wait again or abandon.
    if (!WaitEvent(t.exit->done, timeout_ms)) return false;
    {
        ClockIdleScope idle;  // the thread is past its last use of the clock
        t.thread.join();
    }
    t.exit.reset();
    return true;
}

void AbandonThread(WorkerThread& t) {
    if (t.thread.joinable()) t.thread.detach();
    t.exit.reset();
}

bool ThreadRunning(const WorkerThread& t) { return t.thread.joinable(); }

void FailThreadCreation(bool fail) { g_fail_creation.store(fail); }

}  // namespace kt::platform
