#include <windows.h>

#include "platform/memory.h"

namespace kt::platform {

// What a 32-bit process is told about the machine's memory.
uint64_t PhysicalMemoryBytes() {
    MEMORYSTATUS status{};
    status.dwLength = sizeof status;
    GlobalMemoryStatus(&status);
    return status.dwTotalPhys;
}

}  // namespace kt::platform
