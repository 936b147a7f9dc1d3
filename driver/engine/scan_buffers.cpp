// The ring of whole chip lines and the colour line: sizing, allocation with a halving
// fallback, release.
#include <algorithm>

#include "engine/engine_state.h"
#include "engine/scan_engine.h"
#include "setup/scan_plan.h"

namespace kt {

void SizeRingBudget(ScanPlan& plan) {
    uint64_t v = platform::PhysicalMemoryBytes() / 8;
    if (v < plan.RingBudget) return;
    plan.RingBudget = static_cast<uint32_t>(std::min<uint64_t>(v, kRingBudgetCap));
}

Result AllocateRing(EngineProcess& e, const ScanPlan& plan) {
    const uint32_t lineBytes = plan.ChipLineBytes;
    if (plan.ChipMode == kChipColour) {
        // The line being interleaved, and channels 0 and 1 of it until channel 2 arrives.
        e.ColourLine = platform::AllocateArray(3u * lineBytes);
        if (e.ColourLine) e.ChannelPlanes = platform::AllocateArray(2u * lineBytes);
        if (!e.ColourLine || !e.ChannelPlanes) {
            e.ColourLine.reset();
            e.ChannelPlanes.reset();
            e.run.reset();
            return ErrNoMemory;
        }
    }
    if (e.run) return Ok;
    if (lineBytes == 0) return ErrNoMemory;
    auto run = std::make_shared<ScanRun>();
    uint32_t a = std::min(plan.RingBudget, plan.ChipTotalBytes);
    while (a >= lineBytes) {
        a = (a / lineBytes) * lineBytes;
        // The ring holds at most 65535 lines (its indexes are 16-bit).
        a = std::min(a, 65535u * lineBytes);
        run->Ring = platform::AllocateArray(a);
        if (run->Ring) {
            run->RingBytes = a;
            run->RingLines = static_cast<uint16_t>(a / lineBytes);
            run->LineBytes = static_cast<uint16_t>(lineBytes);
            e.run = std::move(run);
            return Ok;
        }
        a /= 2;
    }
    e.ColourLine.reset();
    e.ChannelPlanes.reset();
    return ErrNoMemory;
}

void FreeRing() {
    EngineProcess& e = Engine();
    e.run.reset();  // an abandoned reader thread keeps its own reference until it ends
    e.ColourLine.reset();
    e.ChannelPlanes.reset();
    e.PendingData = nullptr;
}

}  // namespace kt
