// Events: a flag a thread can wait for with a time-out, on the driver's clock.
#pragma once

#include <cstdint>

namespace kt::platform {

struct Event {
    bool signalled = false;
    bool manual_reset = true;  // false: a successful wait clears the flag
};

void SetEvent(Event& e);
// True when the event was signalled, false on time-out. timeout_ms may be kInfinite.
bool WaitEvent(Event& e, uint32_t timeout_ms);

}  // namespace kt::platform
