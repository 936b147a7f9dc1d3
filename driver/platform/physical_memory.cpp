/*
 * Multiplies page count by page size in 64 bits; 0 means the system gave no answer.
 */
#include <unistd.h>

#include "platform/memory.h"

namespace kt::platform {

uint64_t PhysicalMemoryBytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

}  // namespace kt::platform
