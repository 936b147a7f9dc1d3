/*
 * Wraps malloc and free with atomic counters: one numbers each attempt so that a chosen one can be
 * failed, the other tracks blocks not yet released.
 */
#include "memory.h"

#include <atomic>
#include <cstdlib>

namespace kt::platform {
namespace {
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_fail_at{0};
std::atomic<int64_t> g_live{0};
}  // namespace

void* Allocate(size_t bytes) {
    uint64_t n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t fail = g_fail_at.load(std::memory_order_relaxed);
    if (fail != 0 && n == fail) return nullptr;
    // malloc(0) may return null, which would look like a failure.
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p) g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void Release(void* p) {
    if (!p) return;
    g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

void FailAllocationAfter(uint64_t n) {
    // After 10 attempts, n = 1 stores 11, the number the next call gets.
    g_fail_at.store(n == 0 ? 0 : g_count.load() + n, std::memory_order_relaxed);
}

uint64_t AllocationCount() { return g_count.load(std::memory_order_relaxed); }
int64_t LiveAllocations() { return g_live.load(std::memory_order_relaxed); }

}  // namespace kt::platform
