// How an export reports: 1 on success (LastError unchanged), 0 with the code in LastError.
#pragma once

#include <cstdint>
#include <new>

#include "base/last_error.h"
#include "base/result.h"
#include "link/link_state.h"
#include "platform/debug_trace.h"
#include "state/shared_state.h"

namespace kt {

// A link failure because another process kept a shared USB scanner is reported as busy, as the
// busy guard reports a call that meets another process's operation.
inline int32_t Report(Result r, const char* function = __builtin_FUNCTION()) {
    if (r == ErrIo && LocalLink().DeviceHandle.busy) r = ErrBusy;
    // A carriage that did not stop, reach or leave home leaves the chip's motor state untrusted
    // (only a power-up sequence clears it): the next InitializeScanner, in any process,
    // initialises in full, as after a holder that died inside a call.
    if (r == ErrMotorTimeout || r == ErrMotorStopTimeout) Shared().InitializationCount.store(0);
    if (r != Ok) LastErrorCode().store(r);
    if (platform::DebugLevel() > 0) platform::TraceCall(function, r == Ok, LastErrorCode().load());
    return r == Ok ? 1 : 0;
}

// Runs an export's body so that no C++ exception leaves through the C interface (a C host cannot
// catch it and would abort): an allocation failure is ErrNoMemory, anything else ErrIo.
template <class Body>
int32_t Shielded(Body&& body, const char* function = __builtin_FUNCTION()) noexcept {
    Result r = ErrIo;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        r = ErrNoMemory;
    } catch (...) {
    }
    LastErrorCode().store(r);
    if (platform::DebugLevel() > 0) platform::TraceCall(function, false, r);
    return 0;
}

}  // namespace kt
