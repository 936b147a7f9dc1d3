// How an export reports: 1 on success (LastError unchanged), 0 with the code in LastError.
#pragma once

#include <cstdint>

#include "base/last_error.h"
#include "base/result.h"

namespace kt {

inline int32_t Report(Result r) {
    if (r == Ok) return 1;
    LastErrorCode().store(r);
    return 0;
}

}  // namespace kt
