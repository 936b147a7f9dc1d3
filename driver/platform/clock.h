// The one clock of the driver: every tick count, sleep and timed wait goes through here.
// The real clock is the default. Tests switch to the virtual clock, a small discrete-event
// scheduler shared with an in-process virtual scanner:
//  - a thread that sleeps or waits with a time-out registers its wake-up time and stops
//    holding the clock;
//  - a thread that is busy in real time (computing, or in a device transfer) holds it;
//  - a device transaction's bus time is charged to the clock by whoever serves it;
//  - virtual time jumps to the earliest wake-up only when no participating thread is busy.
// Threads join the virtual clock the first time they use it and leave when they end.
#pragma once

#include <cstdint>

namespace kt::platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

uint32_t TickCount();  // milliseconds, wraps like the system tick count
void SleepMs(uint32_t ms);
int64_t CalendarSeconds();  // whole seconds of calendar time
uint64_t NowMicros();       // monotonic microseconds (virtual when the virtual clock runs)
// Builds the clock's own state now: the shared library does so at load, before it registers
// the exit handler that ends an open scan, so that state is destroyed only after that handler.
void PrepareClock();

// ---- virtual clock (tests) ----
void UseVirtualClock(bool on);  // only while no other thread uses the clock
bool VirtualClockActive();
// Called by the device side of an in-process transfer, which does not take part in the clock.
uint64_t VirtualNowMicros();  // current virtual time, without joining
void VirtualCharge(uint64_t us);
// The device's answer cannot change before t_us (UINT64_MAX: nothing scheduled). When at most
// one participant (the thread in the transfer) is busy, time moves to the earlier of t_us and
// the earliest wake-up; with nothing scheduled at all it moves by kIdleQuantumUs.
void VirtualIdleUntil(uint64_t t_us);
constexpr uint64_t kIdleQuantumUs = 50'000;
// The device stopped answering: a transfer waiting for it lets virtual time run to its deadline.
void VirtualDeviceSilent(bool silent);
bool VirtualDeviceIsSilent();
// The host process stops for `us` right after it receives the device's next answer (SIGSTOP, a
// suspended machine, while the device had answered): the thread that receives it charges the
// stop before it goes on, so no host thread acts between taking the answer and the stop, and
// every deadline running meanwhile sees both the answer and the time gone by.
void VirtualStopHostAfterNextAnswer(uint64_t us);
// For tests that move time in steps of their own: the earliest wake-up a waiting thread has
// registered, or UINT64_MAX when none (or while a woken thread has yet to run).
uint64_t VirtualNextWakeUp();
// An in-process device that counts messages: from VirtualCountDeviceMessages(true) on, every
// message the driver sends is in flight until the device side calls VirtualMessageHandled; a
// send returns only then, and virtual time does not jump while one is in flight, so a message
// sent just before a sleep is handled at the time it was sent. VirtualMessagesDropped: the queued
// messages will never be handled (connection closed or no longer read); counting resumes with the
// next one handled.
void VirtualCountDeviceMessages(bool on);
void VirtualMessageHandled();
void VirtualMessagesDropped();

// While alive, the calling thread does not hold the virtual clock (for a blocking wait the
// clock cannot see, such as joining a thread). No effect on the real clock, where it touches
// no per-thread state (whose clean-up at thread end would keep the module loaded).
struct ClockIdleScope {
    ClockIdleScope();
    ~ClockIdleScope();
    ClockIdleScope(const ClockIdleScope&) = delete;
    ClockIdleScope& operator=(const ClockIdleScope&) = delete;

  private:
    bool counted_;  // made on the virtual clock
};

}  // namespace kt::platform
