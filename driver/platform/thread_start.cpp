// The part of a worker thread both systems share: the new thread's life, and the test hook.
#include <atomic>

#include "platform/clock_internal.h"
#include "platform/thread.h"
#include "platform/thread_priority.h"

namespace kt::platform {
namespace {

std::atomic<bool> g_fail_creation{false};

}  // namespace

bool ThreadRunning(const WorkerThread& t) { return t.started; }

void FailThreadCreation(bool fail) { g_fail_creation.store(fail); }

namespace detail {

bool CreationFails() { return g_fail_creation.load(); }

void RunThread(ThreadStart* start) {
    const ThreadFunction fn = start->fn;
    void* const arg = start->arg;
    const std::shared_ptr<ThreadExit> exit = std::move(start->exit);
    delete start;
    AdoptParticipant();
    RaiseThreadPriority();
    fn(arg);
    SetEvent(exit->done);
}

}  // namespace detail
}  // namespace kt::platform
