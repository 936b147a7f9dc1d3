#include "clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "clock_internal.h"
#include "real_clock.h"

namespace kt::platform {
namespace {

// Virtual calendar starts at a fixed, plausible date so button hold-offs are deterministic.
constexpr int64_t kVirtualEpochSeconds = 1'800'000'000;
// A tick-count read on the virtual clock costs this much, so a loop that spins on the tick
// count without touching the device still reaches its limit.
constexpr uint64_t kTickReadCostUs = 1;
constexpr uint64_t kNone = UINT64_MAX;

std::atomic<bool> g_virtual{false};

// A thread blocked in TimedWait: woken alone, when its deadline comes or the thing it waits
// for (`key`: an event, the device's silence, the messages in flight) changes. A waiter that
// has been woken holds the clock again from that moment, before it gets to run: time must not
// jump past a thread that is about to act.
struct Waiter {
    std::condition_variable cv;
    uint64_t deadline = kNone;  // on the virtual clock; kNone: no time-out
    const void* key = nullptr;
    bool counts = false;  // it stopped holding the virtual clock while it waits
    bool due = false;     // its deadline has come and it has been told
    bool woken = false;   // told to run; holds the clock again if it counts
};

// Keys of the waits the scheduler itself ends.
const char kSilenceKey = 0;
const char kMessagesKey = 0;

struct Scheduler {
    std::mutex m;
    // Virtual time and the earliest deadline not yet told; read without the lock by TickCount,
    // written with it held (or, for the tick cost, by an atomic increment). Sequentially
    // consistent: a waiter publishes its deadline and then reads the time, a ticker moves the
    // time and then reads the deadline, and one of them must see the other.
    std::atomic<uint64_t> now_us{0};
    std::atomic<uint64_t> next_due{kNone};
    // Waiters told to run that have not run yet. Meanwhile a tick-count read costs nothing: a
    // woken thread gets going at once on a real machine, so a thread spinning on the tick
    // count must not run time out from under it.
    std::atomic<int> woken_pending{0};
    // Told when the last of them has run, for a charge that waits for it.
    std::condition_variable all_resumed;
    int busy = 0;  // participants not waiting on the clock
    std::vector<Waiter*> waiters;
    bool silent = false;
    bool counting = false;  // the device side reports handled messages
    bool dropped = false;   // the queued messages will not be handled
    int64_t in_flight = 0;  // messages sent and not yet handled
    // A host stop due after the next answer received (VirtualStopHostAfterNextAnswer); 0: none.
    std::atomic<uint64_t> host_stop_us{0};

    bool DeviceSettled() const { return !counting || dropped || silent || in_flight <= 0; }
    uint64_t Now() const { return now_us.load(); }

    // With `m` held: the earliest deadline of a waiter not yet told.
    uint64_t EarliestDeadline() const {
        uint64_t e = kNone;
        for (const Waiter* w : waiters)
            if (!w->due && w->deadline < e) e = w->deadline;
        return e;
    }
    // With `m` held: lets `w` run; from now on it holds the clock.
    void Wake(Waiter* w) {
        if (!w->woken) {
            w->woken = true;
            woken_pending.fetch_add(1);
            if (w->counts) ++busy;
        }
        w->cv.notify_one();
    }
    // With `m` held: `w` runs again (or goes back to waiting).
    void Resumed(Waiter& w) {
        if (w.woken && woken_pending.fetch_sub(1) == 1) all_resumed.notify_all();
    }
    // With `m` held: tells every waiter whose deadline has come, and only those.
    void WakeDue() {
        const uint64_t now = Now();
        for (Waiter* w : waiters)
            if (!w->due && w->deadline <= now) {
                w->due = true;
                Wake(w);
            }
        next_due.store(EarliestDeadline());
    }
    // With `m` held: wakes the waiters of `key`.
    void WakeKey(const void* key) {
        for (Waiter* w : waiters)
            if (w->key == key) Wake(w);
    }
    // With `m` held: virtual time moves forward to `t` (never back).
    void AdvanceTo(uint64_t t) {
        uint64_t cur = Now();
        while (cur < t && !now_us.compare_exchange_weak(cur, t)) {
        }
        WakeDue();
    }
    // With `m` held: move to the earliest wake-up when nobody holds the clock.
    void MaybeJump() {
        if (busy != 0 || !DeviceSettled()) return;
        const uint64_t e = EarliestDeadline();
        if (e != kNone && e > Now()) AdvanceTo(e);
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

// Joins without the lock once the thread has joined.
void EnsureJoined(Scheduler& s) {
    if (t_participant.joined) return;
    std::lock_guard<std::mutex> l(s.m);
    Join(s);
}

using detail::RealMicros;

// Registers `w` in the scheduler's list for the lifetime of the scope (lock held on entry
// and exit).
struct WaiterScope {
    Scheduler& s;
    Waiter& w;
    WaiterScope(Scheduler& sched, Waiter& waiter) : s(sched), w(waiter) {
        s.waiters.push_back(&w);
        if (w.deadline < s.next_due.load()) s.next_due.store(w.deadline);
    }
    ~WaiterScope() {
        s.Resumed(w);
        std::erase(s.waiters, &w);
        s.next_due.store(s.EarliestDeadline());
    }
};

}  // namespace

uint64_t NowMicros() {
    if (!g_virtual.load(std::memory_order_acquire)) return RealMicros();
    Scheduler& s = Sched();
    EnsureJoined(s);
    return s.Now();
}

uint32_t TickCount() {
    if (!g_virtual.load(std::memory_order_acquire)) return detail::RealTickCount();
    Scheduler& s = Sched();
    EnsureJoined(s);
    const uint64_t now = s.woken_pending.load() != 0
                             ? s.now_us.load()
                             : s.now_us.fetch_add(kTickReadCostUs) + kTickReadCostUs;
    // The lock only when this read brought someone's wake-up time.
    if (now >= s.next_due.load()) {
        std::lock_guard<std::mutex> l(s.m);
        s.WakeDue();
    }
    return static_cast<uint32_t>(now / 1000);
}

void SleepMs(uint32_t ms) {
    if (!g_virtual.load(std::memory_order_acquire)) {
        detail::RealSleep(ms);
        return;
    }
    uint64_t deadline = NowMicros() + uint64_t{ms} * 1000;
    std::unique_lock<std::mutex> lock(detail::WaitMutex());
    detail::TimedWait(lock, deadline, nullptr, [] { return false; });
}

int64_t CalendarSeconds() {
    if (!g_virtual.load(std::memory_order_acquire)) return static_cast<int64_t>(std::time(nullptr));
    return kVirtualEpochSeconds + static_cast<int64_t>(NowMicros() / 1'000'000);
}

void UseVirtualClock(bool on) {
    Scheduler& s = Sched();
    {
        std::lock_guard<std::mutex> l(s.m);
        s.now_us.store(0);
        for (Waiter* w : s.waiters) w->due = false;
        s.next_due.store(s.EarliestDeadline());
        s.silent = false;
        s.dropped = false;
        s.in_flight = 0;
        s.host_stop_us.store(0);
        // Threads that joined before keep their bookkeeping; only count from here on.
        s.busy = t_participant.joined && t_participant.idle_depth == 0 ? 1 : 0;
    }
    g_virtual.store(on, std::memory_order_release);
}

bool VirtualClockActive() { return g_virtual.load(std::memory_order_acquire); }

void PrepareClock() { (void)Sched(); }

uint64_t VirtualNowMicros() { return Sched().Now(); }

uint64_t VirtualNextWakeUp() {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    return s.woken_pending.load() != 0 ? kNone : s.EarliestDeadline();
}

void VirtualCharge(uint64_t us) {
    Scheduler& s = Sched();
    // A thread its wake-up time has woken lets time go no further until it runs: on a real
    // machine it gets going at once, long before another transfer's bus time has passed.
    // (Without this, a loaded machine let the device charge transfer after transfer while a
    // woken StopScan waited for a processor, and its 60 s came out as 80.)
    if (s.woken_pending.load() != 0) {
        std::unique_lock<std::mutex> l(s.m);
        s.all_resumed.wait(l, [&s] { return s.woken_pending.load() == 0; });
    }
    const uint64_t now = s.now_us.fetch_add(us) + us;
    if (now >= s.next_due.load()) {
        std::lock_guard<std::mutex> l(s.m);
        s.WakeDue();
    }
}

void VirtualIdleUntil(uint64_t t_us) {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    if (s.busy > 1) return;
    if (s.counting && !s.dropped && s.in_flight > 1) return;  // more than the one being handled
    uint64_t target = std::min(t_us, s.EarliestDeadline());
    if (target == kNone) target = s.Now() + kIdleQuantumUs;
    s.AdvanceTo(target);
}

void VirtualDeviceSilent(bool silent) {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    s.silent = silent;
    s.WakeKey(&kSilenceKey);
    s.WakeKey(&kMessagesKey);
}

void VirtualCountDeviceMessages(bool on) {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    s.counting = on;
    s.dropped = false;
    s.in_flight = 0;
    s.WakeKey(&kMessagesKey);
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
    if (s.DeviceSettled()) s.WakeKey(&kMessagesKey);
    s.MaybeJump();
}

void VirtualMessagesDropped() {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    s.dropped = true;
    s.in_flight = 0;
    s.WakeKey(&kMessagesKey);
    s.MaybeJump();
}

void VirtualStopHostAfterNextAnswer(uint64_t us) { Sched().host_stop_us.store(us); }

bool VirtualDeviceIsSilent() {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    return s.silent;
}

ClockIdleScope::ClockIdleScope() : counted_(g_virtual.load(std::memory_order_acquire)) {
    if (!counted_) return;
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    Join(s);
    if (t_participant.idle_depth++ == 0) {
        --s.busy;
        s.MaybeJump();
    }
}

ClockIdleScope::~ClockIdleScope() {
    if (!counted_) return;
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    if (--t_participant.idle_depth == 0) ++s.busy;
}

namespace detail {

// The scheduler's lock doubles as the lock of every timed wait, so a wake-up can never be
// lost between testing a condition and blocking.
std::mutex& WaitMutex() { return Sched().m; }

void NotifyKey(const void* key) { Sched().WakeKey(key); }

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
    if (s.DeviceSettled()) return;
    Waiter w;
    w.key = &kMessagesKey;
    WaiterScope scope(s, w);
    // The thread keeps holding the clock; the bound only guards against a device side that
    // vanished without saying so.
    w.cv.wait_for(l, std::chrono::seconds(10), [&s] { return s.DeviceSettled(); });
}

void AnswerReceived() {
    if (!g_virtual.load(std::memory_order_acquire)) return;
    Scheduler& s = Sched();
    if (s.host_stop_us.load(std::memory_order_relaxed) == 0) return;
    if (const uint64_t us = s.host_stop_us.exchange(0)) VirtualCharge(us);
}

void MessageNotSent() {
    if (!g_virtual.load(std::memory_order_acquire)) return;
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> l(s.m);
    if (s.counting && s.in_flight > 0) --s.in_flight;
    s.MaybeJump();
}

bool DeviceSilentLocked() { return Sched().silent; }
const void* SilenceKey() { return &kSilenceKey; }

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

bool TimedWait(std::unique_lock<std::mutex>& lock, uint64_t deadline_us, const void* key,
               const std::function<bool()>& done) {
    Scheduler& s = Sched();
    Waiter w;
    w.key = key;
    if (!g_virtual.load(std::memory_order_acquire)) {
        WaiterScope scope(s, w);  // deadline kNone: real time is not the scheduler's
        while (!done()) {
            if (deadline_us == UINT64_MAX) {
                w.cv.wait(lock);
            } else {
                uint64_t now = RealMicros();
                if (now >= deadline_us) return done();
                w.cv.wait_for(lock, std::chrono::microseconds(deadline_us - now));
            }
        }
        return true;
    }
    Join(s);
    w.counts = t_participant.idle_depth == 0;
    if (w.counts) --s.busy;
    w.deadline = deadline_us;
    bool result = false;
    {
        WaiterScope scope(s, w);
        if (deadline_us <= s.Now()) w.due = true;
        s.MaybeJump();
        while (!done() && s.Now() < deadline_us) {
            w.cv.wait(lock);
            if (w.woken && !done() && s.Now() < deadline_us) {
                // Woken for nothing (the key changed, the condition did not): let go again.
                s.Resumed(w);
                w.woken = false;
                if (w.counts) --s.busy;
                s.MaybeJump();
            }
        }
        // The last look at the condition is part of waking up: it is made while the waiter
        // still holds time back, so what it sees is the moment it was woken. (Made after
        // leaving the scope, a waiter preempted there saw a charge the device made meanwhile.)
        result = done();
    }
    if (w.counts && !w.woken) ++s.busy;
    return result;
}

}  // namespace detail
}  // namespace kt::platform
