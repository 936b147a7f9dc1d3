// Shared by the clock, events and the device file: the virtual scheduler's lock and the
// timed-wait primitive that keeps the "busy" bookkeeping right.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kt::platform::detail {

std::mutex& WaitMutex();

// Waits (with WaitMutex held in `lock`) until `done()` or the deadline. Real clock: steady
// time; virtual clock: the thread stops holding the clock and registers the deadline as its
// wake-up. deadline_us is on NowMicros()'s scale; UINT64_MAX waits without a time-out.
// The waiter is woken alone: when its deadline comes, or by NotifyKey(key) (key: what
// `done()` depends on, such as an event; nullptr for a plain sleep). Returns done().
bool TimedWait(std::unique_lock<std::mutex>& lock, uint64_t deadline_us, const void* key,
               const std::function<bool()>& done);

// With WaitMutex held: whether the device side declared itself silent, and the key of waits
// that end when it answers again.
bool DeviceSilentLocked();
const void* SilenceKey();

// A thread about to be started counts as busy from the moment its parent starts it, so virtual
// time cannot run ahead before it gets going: the parent reserves, the new thread adopts.
void ReserveParticipant();
void AdoptParticipant();
void CancelReservation();  // the thread could not be started

// With WaitMutex held: wakes the timed waiters of `key` so they re-check their condition.
void NotifyKey(const void* key);

// A message is about to go to the device (VirtualCountDeviceMessages); MessageNotSent undoes
// it when the send failed.
void MessageSent();
void MessageNotSent();
// The host received an answer from the device: a stop due after it (VirtualStopHostAfterNextAnswer)
// takes place now.
void AnswerReceived();
// Waits until the device side has handled every message sent so far, as a transfer on the bus
// ends only once the device took it.
void AwaitMessagesHandled();

}  // namespace kt::platform::detail
