// Heap allocation for every driver buffer, through one function so tests can make the n-th
// allocation fail. Buffers are owned by Buffer (freed on every exit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kt::platform {

void* Allocate(size_t bytes);  // nullptr on failure
void Release(void* p);

struct ReleaseDeleter {
    void operator()(void* p) const { Release(p); }
};
template <typename T>
using Owned = std::unique_ptr<T[], ReleaseDeleter>;
using Buffer = Owned<uint8_t>;

// An uninitialised buffer of n elements, or null when the allocation fails.
template <typename T = uint8_t>
Owned<T> AllocateArray(size_t n) {
    return Owned<T>(static_cast<T*>(Allocate(n * sizeof(T))));
}

uint64_t PhysicalMemoryBytes();

// ---- test hooks ----
// The n-th allocation from now fails (1 = the next one); 0 turns failure injection off.
void FailAllocationAfter(uint64_t n);
uint64_t AllocationCount();  // allocations attempted since start
int64_t LiveAllocations();   // allocated and not yet released

}  // namespace kt::platform
