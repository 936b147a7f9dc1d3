/*
 * The setter and the waiter touch the flag under one shared wait mutex, and the event's address is
 * the key that links them.
 */
#include "event.h"

#include "clock.h"
#include "clock_internal.h"

namespace kt::platform {

void SetEvent(Event& e) {
    std::lock_guard<std::mutex> l(detail::WaitMutex());
    e.signalled = true;
    detail::NotifyKey(&e);
}

bool WaitEvent(Event& e, uint32_t timeout_ms) {
    uint64_t deadline =
        timeout_ms == kInfinite ? UINT64_MAX : NowMicros() + uint64_t{timeout_ms} * 1000;
    std::unique_lock<std::mutex> lock(detail::WaitMutex());
    bool got = detail::TimedWait(lock, deadline, &e, [&e] { return e.signalled; });
    // Still under the lock, so one set of an auto-reset event satisfies one wait.
    if (got && !e.manual_reset) e.signalled = false;
    return got;
}

}  // namespace kt::platform
