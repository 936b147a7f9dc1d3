#include "clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include "clock_internal.h"

namespace kt::platform {
namespace {

// Virtual calendar starts at a fixed, plausible date so button hold-offs are deterministic.
constexpr int64_t kVirtualEpochSeconds = 1'800'000'000;
// A tick-count read on the virtual clock costs this much, so a loop that spins on the tick
// count without touching the device still reaches its limit.
constexpr uint64_t kTickReadCostUs = 1;

std::atomic<bool> g_virtual{false};

struct Scheduler {
    std::mutex m;
    std::condition_variable cv;
    uint64_t now_us = 0;
    int busy = 0;  // participants not waiting on the clock
    std::multiset<uint64_t> wakeups;
    bool silent = false;
    bool counting = false;  // the device side reports handled messages
    bool dropped = false;   // the queued messages will not be handled
    int64_t in_flight = 0;  // messages sent and not yet handled

    bool DeviceSettled() const { return !counting || dropped || silent || in_flight <= 0; }
    // With `m` held: move to the earliest wake-up when nobody holds the clock.
    void MaybeJump() {
        if (busy == 0 && DeviceSettled() && !wakeups.empty() && *wakeups.begin() > now_us) {
            now_us = *wakeups.begin();
            cv.notify_all();
        }
    }
};

Scheduler& Sched() {
    static Scheduler s;
    return s;
}

struct Participant {
    bool joined = false;
    int idle_depth = 0;
    ~Participant() {
        if (!joined) return;
        Scheduler& s = Sched();
        std::lock_guard<std::mutex> l(s.m);
        if (idle_depth == 0) --s.busy;
        s.MaybeJump();
    }
};
thread_local Participant t_participant;

// With the scheduler lock held: make the calling thread a participant.
void Join(Scheduler& s) {
    if (!t_participant.joined) {
        t_participant.joined = true;
        ++s.busy;
    }
}

uint64_t RealMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

uint64_t NowMicros() {
    if (!g_virtual.load(std::memory_order_acquire)) return RealMicros();
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    Join(s);
    return s.now_us;
}

uint32_t TickCount() {
    if (!g_virtual.load(std::memory_order_acquire))
        return static_cast<uint32_t>(RealMicros() / 1000);
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    Join(s);
    s.now_us += kTickReadCostUs;
    s.cv.notify_all();
    return static_cast<uint32_t>(s.now_us / 1000);
}

void SleepMs(uint32_t ms) {
    if (!g_virtual.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    uint64_t deadline = NowMicros() + uint64_t{ms} * 1000;
    std::unique_lock<std::mutex> lock(detail::WaitMutex());
    detail::TimedWait(lock, deadline, [] { return false; });
}

int64_t CalendarSeconds() {
    if (!g_virtual.load(std::memory_order_acquire)) return static_cast<int64_t>(std::time(nullptr));
    return kVirtualEpochSeconds + static_cast<int64_t>(NowMicros() / 1'000'000);
}

void UseVirtualClock(bool on) {
    Scheduler& s = Sched();
    {
        std::lock_guard<std::mutex> l(s.m);
        s.now_us = 0;
        s.wakeups.clear();
        s.silent = false;
        s.dropped = false;
        s.in_flight = 0;
        // Threads that joined before keep their bookkeeping; only count from here on.
        s.busy = t_participant.joined && t_participant.idle_depth == 0 ? 1 : 0;
    }
    g_virtual.store(on, std::memory_order_release);
}

bool VirtualClockActive() { return g_virtual.load(std::memory_order_acquire); }

uint64_t VirtualNowMicros() {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    return s.now_us;
}

void VirtualCharge(uint64_t us) {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    s.now_us += us;
    s.cv.notify_all();
}

void VirtualIdleUntil(uint64_t t_us) {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    if (s.busy > 1) return;
    if (s.counting && !s.dropped && s.in_flight > 1) return;  // more than the one being handled
    uint64_t target = t_us;
    if (!s.wakeups.empty() && *s.wakeups.begin() < target) target = *s.wakeups.begin();
    if (target == UINT64_MAX) target = s.now_us + kIdleQuantumUs;
    if (target > s.now_us) {
        s.now_us = target;
        s.cv.notify_all();
    }
}

void VirtualDeviceSilent(bool silent) {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    s.silent = silent;
    s.cv.notify_all();
}

void VirtualCountDeviceMessages(bool on) {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    s.counting = on;
    s.dropped = false;
    s.in_flight = 0;
    s.cv.notify_all();
    s.MaybeJump();
}

void VirtualMessageHandled() {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    if (s.dropped) {
        s.dropped = false;
        s.in_flight = 0;
    } else if (s.in_flight > 0) {
        --s.in_flight;
    }
    s.cv.notify_all();
    s.MaybeJump();
}

void VirtualMessagesDropped() {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    s.dropped = true;
    s.in_flight = 0;
    s.cv.notify_all();
    s.MaybeJump();
}

bool VirtualDeviceIsSilent() {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    return s.silent;
}

ClockIdleScope::ClockIdleScope() {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    Join(s);
    if (t_participant.idle_depth++ == 0) {
        --s.busy;
        s.MaybeJump();
    }
}

ClockIdleScope::~ClockIdleScope() {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    if (--t_participant.idle_depth == 0) ++s.busy;
}

namespace detail {

// The scheduler's lock doubles as the lock of every timed wait, so a wake-up can never be
// lost between testing a condition and blocking.
std::mutex& WaitMutex() { return Sched().m; }

void NotifyWaiters() { Sched().cv.notify_all(); }

void MessageSent() {
    if (!g_virtual.load(std::memory_order_acquire)) return;
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    if (s.counting) ++s.in_flight;
}

void AwaitMessagesHandled() {
    if (!g_virtual.load(std::memory_order_acquire)) return;
    Scheduler& s = Sched();
    std::unique_lock<std::mutex> l(s.m);
    // The thread keeps holding the clock; the bound only guards against a device side that
    // vanished without saying so.
    s.cv.wait_for(l, std::chrono::seconds(10), [&s] { return s.DeviceSettled(); });
}

void MessageNotSent() {
    if (!g_virtual.load(std::memory_order_acquire)) return;
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    if (s.counting && s.in_flight > 0) --s.in_flight;
    s.MaybeJump();
}

bool DeviceSilentLocked() { return Sched().silent; }

void ReserveParticipant() {
    if (!g_virtual.load(std::memory_order_acquire)) return;
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    ++s.busy;
}

void CancelReservation() {
    if (!g_virtual.load(std::memory_order_acquire)) return;
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    --s.busy;
    s.MaybeJump();
}

void AdoptParticipant() {
    if (!g_virtual.load(std::memory_order_acquire)) return;
    t_participant.joined = true;  // the reservation made by the parent
}

bool TimedWait(std::unique_lock<std::mutex>& lock, uint64_t deadline_us,
               const std::function<bool()>& done) {
    Scheduler& s = Sched();
    if (!g_virtual.load(std::memory_order_acquire)) {
        while (!done()) {
            if (deadline_us == UINT64_MAX) {
                s.cv.wait(lock);
            } else {
                uint64_t now = RealMicros();
                if (now >= deadline_us) return done();
                s.cv.wait_for(lock, std::chrono::microseconds(deadline_us - now));
            }
        }
        return true;
    }
    Join(s);
    bool idle_already = t_participant.idle_depth > 0;
    if (!idle_already) --s.busy;
    auto it = deadline_us == UINT64_MAX ? s.wakeups.end() : s.wakeups.insert(deadline_us);
    s.MaybeJump();
    while (!done() && s.now_us < deadline_us) s.cv.wait(lock);
    if (it != s.wakeups.end()) s.wakeups.erase(it);
    if (!idle_already) ++s.busy;
    return done();
}

}  // namespace detail
}  // namespace kt::platform
