// How an export reports: 1 on success (LastError unchanged), 0 with the code in LastError.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "state/shared_state.h"

namespace kt {

inline int32_t Report(Result r) {
    if (r == Ok) return 1;
    Process().LastError.store(r);
    return 0;
}

}  // namespace kt
