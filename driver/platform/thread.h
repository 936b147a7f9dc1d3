// A worker thread with a bounded join. There is no forced stop on POSIX: a thread that does not
// finish in time is abandoned (detached), and whatever it still uses must be kept alive by its
// owner until it ends on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "platform/event.h"

namespace kt::platform {

struct ThreadExit {
    Event done;  // set when the thread function has returned
};

struct WorkerThread {
    std::thread thread;
    std::shared_ptr<ThreadExit> exit;
};

using ThreadFunction = void (*)(void* arg);

// Starts fn(arg) on a new thread at the highest normal priority the system allows. False when
// the thread cannot be created.
bool StartThread(WorkerThread& t, ThreadFunction fn, void* arg);
// Waits up to timeout_ms (on the driver's clock) for the thread to finish; joins it and
// returns true when it did.
bool JoinThread(WorkerThread& t, uint32_t timeout_ms);
// Lets a thread that did not finish run on by itself.
void AbandonThread(WorkerThread& t);
bool ThreadRunning(const WorkerThread& t);

// ---- test hook ----
void FailThreadCreation(bool fail);

}  // namespace kt::platform
