#include "thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "platform/clock.h"
#include "platform/clock_internal.h"

namespace kt::platform {
namespace {

std::atomic<bool> g_fail_creation{false};

// Normal (non-real-time) threads differ only in their nice value: take the lowest one this
// process may use, and stay at the default when the system refuses.
void RaisePriority() {
    rlimit lim{};
    int best = 0;
    if (getrlimit(RLIMIT_NICE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > 0)
        best = 20 - static_cast<int>(lim.rlim_cur);
    if (best < 0) {
        pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), best);
    }
}

}  // namespace

bool StartThread(WorkerThread& t, ThreadFunction fn, void* arg) {
    if (g_fail_creation.load()) return false;
    auto exit = std::make_shared<ThreadExit>();
    detail::ReserveParticipant();
    try {
        t.thread = std::thread([fn, arg, exit] {
            detail::AdoptParticipant();
            RaisePriority();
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
