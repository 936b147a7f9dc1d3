// A worker thread with a bounded join, on the system's own threads. There is no forced stop: a
// thread that does not finish in time is abandoned, and whatever it still uses must be kept
// alive by its owner until it ends on its own. The handle is plain data: a module that is
// unloaded or a process that ends with a thread still known here never aborts for it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/event.h"

namespace kt::platform {

struct ThreadExit {
    Event done;  // set when the thread function has returned
};

struct WorkerThread {
    uintptr_t native = 0;  // the system's thread (pthread_t, or the thread's HANDLE)
    bool started = false;  // started and neither joined nor abandoned
    std::shared_ptr<ThreadExit> exit;
};

using ThreadFunction = void (*)(void* arg);

// Starts fn(arg) on a new thread at the highest normal priority the system allows. False when
// the thread cannot be created.
bool StartThread(WorkerThread& t, ThreadFunction fn, void* arg);
// Waits up to timeout_ms (on the driver's clock) for the thread to finish; joins it and
// returns true when it did. A thread the system has already ended (the others of a process
// that is exiting) counts as finished.
bool JoinThread(WorkerThread& t, uint32_t timeout_ms);
// Lets a thread that did not finish run on by itself.
void AbandonThread(WorkerThread& t);
bool ThreadRunning(const WorkerThread& t);

// ---- test hook ----
void FailThreadCreation(bool fail);

namespace detail {

// What a new thread needs before it runs the function: shared by both systems' thread starts.
struct ThreadStart {
    ThreadFunction fn;
    void* arg;
    std::shared_ptr<ThreadExit> exit;
};
// Runs a thread's life on the new thread and frees `start`.
void RunThread(ThreadStart* start);
bool CreationFails();

}  // namespace detail
}  // namespace kt::platform
