// Chip lines to host lines: leading lines dropped, the keep maps applied, a widened window cut
// down to the requested span, driver line art packed, colour channels interleaved.
#include <algorithm>
#include <cstring>

#include "engine/engine_state.h"
#include "engine/scan_engine.h"
#include "setup/scan_plan.h"

namespace kt {
namespace {

uint8_t NextYKeep(EngineProcess& e) {
    // Past the end of the map (a host reading beyond the image) no line is kept.
    if (e.YKeepCursor >= e.YKeepMapSize) return 0;
    return e.YKeepMap[e.YKeepCursor++];
}

bool ColourLinesInRing() {
    const ScanRun* run = Engine().run.get();
    return run && run->RingLines >= 3;
}

}  // namespace

// The horizontal keep map, unless the chip line already has the host's sample count.
void ApplyXKeepMap(uint8_t* line) {
    EngineProcess& e = Engine();
    const ScanPlan& plan = SharedSetup().plan;
    const uint32_t samples = plan.ChipLineBytes - kChipLineExtraBytes;
    std::span<const uint8_t> keep(e.XKeepMap.get(), e.XKeepMapSize);
    if (plan.ChipMode == kChipLineArt) {
        if (samples == plan.PlanLineBytes) return;
        ApplyXKeepMapBits(std::span<uint8_t>(line, samples), samples * 8, keep);
        return;
    }
    uint32_t host = plan.ChipMode == kChipColour ? plan.PlanLineBytes / 3u : plan.PlanLineBytes;
    if (samples == host) return;
    ApplyXKeepMap8(std::span<uint8_t>(line, samples), keep);
}

// The requested span of a widened window. One-bit lines are cut bit by bit, so the host gets
// exactly its pixels whatever the offset.
void CropWindow(uint8_t* line) {
    const ScanPlan& plan = SharedSetup().plan;
    const uint32_t samples = plan.ChipLineBytes - kChipLineExtraBytes;
    std::span<uint8_t> bytes(line, samples);
    if (plan.ChipMode == kChipLineArt) {
        uint32_t bits = std::min<uint32_t>(samples, plan.PlanLineBytes) * 8u;
        CropWindowBits(bytes, bits, plan.WindowOffset, plan.WindowPixels);
    } else {
        CropWindow8(bytes, plan.WindowOffset, plan.WindowPixels);
    }
}

Result NextScanLine(uint8_t*& line, uint32_t& length, uint32_t hold) {
    EngineProcess& e = Engine();
    ScanPlan& plan = SharedSetup().plan;
    uint8_t* src = nullptr;
    uint32_t n = 0;
    while (plan.SkipLines != 0) {
        --plan.SkipLines;
        if (Result r = TakeRingLine(src, n)) return r;
    }
    if (plan.ChipMode == kChipColour) {
        // Vertical keeping is per colour line, in NextColourLine.
        if (Result r = TakeRingLine(src, n, hold)) return r;
    } else {
        do {
            if (Result r = TakeRingLine(src, n)) return r;
        } while (!NextYKeep(e));
    }
    ApplyXKeepMap(src);
    if (plan.Widened) CropWindow(src);
    if (plan.LineConversion != 0) {
        length = (plan.Widened ? plan.WindowBytes : plan.PlanLineBytes) / 8u;
        PackLineArt(std::span<uint8_t>(src, plan.ChipLineBytes - kChipLineExtraBytes), length * 8);
        ++plan.ConvertedLines;
    } else {
        length = plan.Widened ? plan.WindowBytes : plan.PlanLineBytes;
        if (plan.ChipMode == kChipColour) length /= 3;
    }
    line = src;
    return Ok;
}

Result NextColourChannels(ColourChannels& out) {
    EngineProcess& e = Engine();
    const uint32_t lineBytes = SharedSetup().plan.ChipLineBytes;
    // With three slots or more the channel lines stay in the ring until the next colour line;
    // a smaller ring cannot hold them, and channels 0 and 1 wait beside it.
    const bool inRing = ColourLinesInRing();
    uint8_t* planes = e.ChannelPlanes.get();
    uint8_t keep = 1;
    for (;;) {
        uint8_t* src = nullptr;
        uint32_t n = 0;
        const uint8_t phase = static_cast<uint8_t>((e.ColourPhase + 1) % 3);
        if (Result r = NextScanLine(src, n, inRing ? phase : 0)) return r;
        e.ColourPhase = phase;
        if (phase == 0) keep = NextYKeep(e);
        if (!keep) continue;  // a dropped colour line is taken channel by channel
        if (inRing) {
            out.c[phase] = src;
        } else if (phase < 2) {
            std::memcpy(planes + size_t{phase} * lineBytes, src, n);
            out.c[phase] = planes + size_t{phase} * lineBytes;
        } else {
            out.c[2] = src;
        }
        if (phase == 2) {
            out.samples = n;
            return Ok;
        }
    }
}

Result NextColourLine(uint8_t*& line, uint32_t& length) {
    EngineProcess& e = Engine();
    ColourChannels ch;
    if (Result r = NextColourChannels(ch)) return r;
    InterleaveChannels(e.ColourLine.get(), ch.c[0], ch.c[1], ch.c[2], ch.samples);
    line = e.ColourLine.get();
    length = 3 * ch.samples;
    return Ok;
}

}  // namespace kt
