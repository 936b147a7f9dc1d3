// The keep maps: which chip samples of a line and which chip lines reach the host.
#include <cstring>

#include "engine/engine_state.h"
#include "engine/scan_engine.h"
#include "setup/scan_plan.h"

namespace kt {

void SpreadKeepMap(std::span<uint8_t> map, uint16_t n, uint16_t m, uint8_t widthAdjust) {
    if (map.size() < size_t{n} + 1) return;  // the maps carry spare entries past n
    std::memset(map.data(), 0, n);
    if (n == 0 || m == 0) return;
    uint16_t span_n;
    uint16_t left;
    if (widthAdjust == kWidthAdjustLeft) {  // the extra pixel is entry 0: never kept
        span_n = static_cast<uint16_t>(n - 1);
        left = m;
    } else {
        map[0] = 1;
        span_n = n;
        left = static_cast<uint16_t>(m - 1);
        if (left == 0) return;
    }
    uint16_t acc = span_n;
    uint16_t i = 0;
    uint16_t r = span_n;
    for (;;) {
        while (acc >= m) {
            if (r == 0) {  // more to keep than entries: the rest goes to the last one
                if (i > 0) map[i - 1] = static_cast<uint8_t>(map[i - 1] + left);
                return;
            }
            --r;
            ++i;
            acc = static_cast<uint16_t>(acc - m);
        }
        if (widthAdjust == kWidthAdjustRight && i == span_n) {
            map[i] = 0;  // past the last entry: the extra right pixel is dropped
        } else {
            map[i] = static_cast<uint8_t>(map[i] + 1);
            --left;
        }
        acc = static_cast<uint16_t>(acc + span_n);
        if (left == 0) return;
    }
}

void EvenKeepMap(std::span<uint8_t> map, uint16_t a, uint16_t b, uint16_t n) {
    if (map.size() < n) return;
    if (a == b) {
        std::memset(map.data(), 1, n);
        return;
    }
    uint32_t acc = 0;
    for (uint16_t i = 0; i < n; ++i) {
        map[i] = (acc + b) / a != 0 ? 1 : 0;
        acc = (acc + b) % a;
    }
}

Result BuildKeepMaps(EngineProcess& e, ScanSetupState& setup) {
    if (e.XKeepMap) return Ok;
    ScanPlan& plan = setup.plan;
    uint32_t scanned = plan.ChipLines - plan.SkipLines;
    uint32_t n, m, lines;
    if (plan.ChipMode == kChipColour) {
        n = plan.ChipLineBytes - kChipLineExtraBytes;
        m = plan.PlanLineBytes / 3;
        lines = scanned / 3;
    } else if (plan.ChipMode == kChipSingle) {
        n = plan.ChipLineBytes - kChipLineExtraBytes;
        m = plan.PlanLineBytes;
        lines = scanned;
    } else {  // one-bit chip data: one entry per bit
        n = plan.ChipLineBytes * 8u - 16u;
        m = plan.PlanLineBytes * 8u;
        lines = scanned;
    }
    platform::Buffer x = platform::AllocateArray(n + 2);
    platform::Buffer y = platform::AllocateArray(lines + 2);
    if (!x || !y) return ErrNoMemory;  // whichever was allocated is released here
    std::memset(x.get(), 0, n + 2);
    std::memset(y.get(), 0, lines + 2);
    std::span<uint8_t> xs(x.get(), n + 2);
    std::span<uint8_t> ys(y.get(), lines + 2);
    SpreadKeepMap(xs, static_cast<uint16_t>(n), static_cast<uint16_t>(m), plan.WidthAdjust);
    plan.WidthAdjust = kWidthAdjustNone;  // it applies to the horizontal map only
    if (setup.request.ResampleVertical)
        EvenKeepMap(ys, plan.ChipYResolution, plan.HostYResolution, static_cast<uint16_t>(lines));
    else
        SpreadKeepMap(ys, static_cast<uint16_t>(lines), static_cast<uint16_t>(plan.PlanLines),
                      kWidthAdjustNone);
    e.XKeepMap = std::move(x);
    e.YKeepMap = std::move(y);
    e.XKeepMapSize = n + 2;
    e.YKeepMapSize = lines + 2;
    e.YKeepCursor = 0;
    return Ok;
}

void FreeKeepMaps() {
    EngineProcess& e = Engine();
    e.XKeepMap.reset();
    e.YKeepMap.reset();
    e.XKeepMapSize = 0;
    e.YKeepMapSize = 0;
    e.YKeepCursor = 0;
}

}  // namespace kt
