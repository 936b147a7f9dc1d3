// Who a process is, in a form that stays true across a process's death: its id and the time
// it started (an id alone may be reused by a later process). The busy guard records its
// holders this way so that a process killed while holding it never blocks the living.
#pragma once

#include <cstdint>

namespace kt::platform {

struct ProcessIdentity {
    uint32_t pid = 0;
    uint64_t start = 0;  // start time in clock ticks since boot; 0 when it cannot be read
};

ProcessIdentity CurrentProcess();

// False once the process has ended (a zombie counts as ended) or its id belongs to a process
// started later. True when it cannot be told (the process is assumed alive).
bool ProcessAlive(const ProcessIdentity& id);

}  // namespace kt::platform
