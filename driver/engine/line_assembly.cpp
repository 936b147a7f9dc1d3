// Chip lines to host lines: leading lines dropped, the keep maps applied, a widened window cut
// down to the requested span, driver line art packed, colour channels interleaved.
#include <algorithm>
#include <cstring>

#include "engine/bit_window.h"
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

bool ColourLinesInRing(const EngineProcess& e) {
    const ScanRun* run = e.run.get();
    return run && run->RingLines >= 3;
}

// What becomes of every chip line of the scan on its way to the host, decided once from the
// plan: the horizontal keep map (unless the chip line already has the host's sample count),
// the requested span of a widened window (one-bit lines cut bit by bit, so the host gets
// exactly its pixels whatever the offset), driver line art packing.
struct LineSteps {
    uint32_t samples = 0;  // sample bytes of a chip line
    bool bits = false;     // one-bit chip data
    bool keep = false;
    bool crop = false;
    uint32_t offset = 0, pixels = 0;
    BitWindow window;  // one-bit crops
    bool pack = false;
    uint32_t length = 0;  // bytes of the line that reach the host
    bool direct = false;  // the last step can write the host's bytes, exactly those, elsewhere
};

LineSteps StepsOf(const ScanPlan& plan) {
    LineSteps st;
    st.samples = plan.ChipLineBytes - kChipLineExtraBytes;
    st.bits = plan.ChipMode == kChipLineArt;
    const uint32_t host =
        plan.ChipMode == kChipColour ? plan.PlanLineBytes / 3u : plan.PlanLineBytes;
    st.keep = st.samples != host;
    st.crop = plan.Widened != 0;
    st.offset = plan.WindowOffset;
    st.pixels = plan.WindowPixels;
    if (st.crop && st.bits)
        st.window =
            PlanBitWindow(st.samples, std::min<uint32_t>(st.samples, plan.PlanLineBytes) * 8u,
                          st.offset, st.pixels);
    st.pack = plan.LineConversion != 0;
    st.length = plan.Widened ? plan.WindowBytes : plan.PlanLineBytes;
    if (st.pack)
        st.length /= 8u;
    else if (plan.ChipMode == kChipColour)
        st.length /= 3u;
    if (st.pack) {  // (packing is for 8-bit chip data)
        st.direct = !st.bits && (std::min(st.length * 8u, st.samples) + 7u) / 8u == st.length;
    } else if (st.crop && st.bits) {
        st.direct = st.window.total == st.length;
    } else if (st.crop) {
        st.direct =
            st.offset < st.samples && st.length <= std::min(st.pixels, st.samples - st.offset);
    } else {
        st.direct = st.length <= st.samples;
    }
    return st;
}

void CopyLine(uint8_t* out, const uint8_t* line, uint32_t length) {
    if (length <= 16) {  // a call into memcpy costs more than a few bytes
        for (uint32_t i = 0; i < length; ++i) out[i] = line[i];
    } else {
        std::memcpy(out, line, length);
    }
}

// The steps on `line`, in place when `out` is the line itself; otherwise the last step writes
// the host's bytes into `out` instead (only when st.direct: one pass over the bytes fewer, and
// no reading back of bytes just stored).
void ApplySteps(const LineSteps& st, std::span<const uint8_t> keep, uint8_t* line, uint8_t* out) {
    std::span<uint8_t> bytes(line, st.samples);
    if (st.keep) {
        if (st.bits)
            ApplyXKeepMapBits(bytes, st.samples * 8u, keep);
        else
            ApplyXKeepMap8(bytes, keep);
    }
    if (st.pack) {
        if (st.crop && st.bits)
            CutBitWindow(st.window, line, line);
        else if (st.crop)
            CropWindow8(bytes, st.offset, st.pixels);
        PackLineArt(out, bytes, st.length * 8u);
    } else if (st.crop && st.bits) {
        CutBitWindow(st.window, out, line);
    } else if (out == line) {
        if (st.crop) CropWindow8(bytes, st.offset, st.pixels);
    } else {
        CopyLine(out, line + (st.crop ? st.offset : 0), st.length);
    }
}

// The host's bytes of `line` into `out`.
void ApplyStepsTo(const LineSteps& st, std::span<const uint8_t> keep, uint8_t* line, uint8_t* out) {
    if (st.direct) {
        ApplySteps(st, keep, line, out);
        return;
    }
    ApplySteps(st, keep, line, line);
    CopyLine(out, line, st.length);
}

// Chip lines dropped at the start of the scan.
Result SkipLeadingLines(ScanPlan& plan) {
    uint8_t* src = nullptr;
    uint32_t n = 0;
    while (plan.SkipLines != 0) {
        --plan.SkipLines;
        if (Result r = TakeRingLine(src, n)) return r;
    }
    return Ok;
}

// Lines of the ring looked at per step of NextScanLines: the lines before are released at
// each step, so the reader can go on filling while a long run is converted.
constexpr uint32_t kRunLines = 256;

}  // namespace

Result NextScanLine(EngineProcess& e, ScanPlan& plan, uint8_t*& line, uint32_t& length,
                    uint32_t hold) {
    if (Result r = SkipLeadingLines(plan)) return r;
    uint8_t* src = nullptr;
    uint32_t n = 0;
    if (plan.ChipMode == kChipColour) {
        // Vertical keeping is per colour line, in NextColourLine.
        if (Result r = TakeRingLine(src, n, hold)) return r;
    } else {
        do {
            if (Result r = TakeRingLine(src, n)) return r;
        } while (!NextYKeep(e));
    }
    const LineSteps st = StepsOf(plan);
    ApplySteps(st, std::span<const uint8_t>(e.XKeepMap.get(), e.XKeepMapSize), src, src);
    if (st.pack) ++plan.ConvertedLines;
    length = st.length;
    line = src;
    return Ok;
}

uint32_t HostLineBytes(const ScanPlan& plan) { return StepsOf(plan).length; }

namespace {

// A run of chip lines, as far as the host's room goes: each line the vertical map keeps is
// converted into the host's buffer by `convert(line, out)`.
struct LineRun {
    uint8_t* first;
    uint32_t lines, lineBytes, length;  // chip lines, their size, host bytes of each
    const uint8_t* ykeep;
    uint32_t ysize;
};

template <typename Convert>
uint32_t ConvertRun(const LineRun& run, uint32_t& cursor, uint8_t*& dst, uint32_t& room,
                    uint32_t& kept, Convert convert) {
    uint32_t taken = 0;
    for (; taken < run.lines && room >= run.length; ++taken) {
        // Past the end of the map (a host reading beyond the image) no line is kept.
        if (cursor >= run.ysize || !run.ykeep[cursor++]) continue;
        convert(run.first + size_t{taken} * run.lineBytes, dst);
        dst += run.length;
        room -= run.length;
        ++kept;
    }
    return taken;
}

}  // namespace

Result NextScanLines(EngineProcess& e, ScanPlan& plan, uint8_t*& out, uint32_t& count) {
    if (Result r = SkipLeadingLines(plan)) return r;
    const LineSteps st = StepsOf(plan);
    LineRun run{nullptr, 0, plan.ChipLineBytes, st.length, e.YKeepMap.get(), e.YKeepMapSize};
    if (Result r = PeekRingLines(run.first, run.lines, kRunLines)) return r;
    uint32_t cursor = e.YKeepCursor;
    uint32_t kept = 0;
    uint32_t taken;
    if (st.direct && st.crop && st.bits && !st.keep) {
        // Short one-bit lines, where the cost per line counts: the cut alone, inline.
        taken = ConvertRun(run, cursor, out, count, kept, [&](uint8_t* line, uint8_t* dst) {
            CutBitWindow(st.window, dst, line);
        });
    } else {
        const std::span<const uint8_t> keep(e.XKeepMap.get(), e.XKeepMapSize);
        taken = ConvertRun(run, cursor, out, count, kept,
                           [&](uint8_t* line, uint8_t* dst) { ApplyStepsTo(st, keep, line, dst); });
    }
    TakeRingLines(taken);
    e.YKeepCursor = cursor;
    if (st.pack) plan.ConvertedLines += kept;
    return Ok;
}

Result NextColourChannels(EngineProcess& e, ScanPlan& plan, ColourChannels& out) {
    const uint32_t lineBytes = plan.ChipLineBytes;
    // With three slots or more the channel lines stay in the ring until the next colour line;
    // a smaller ring cannot hold them, and channels 0 and 1 wait beside it.
    const bool inRing = ColourLinesInRing(e);
    uint8_t* planes = e.ChannelPlanes.get();
    uint8_t keep = 1;
    for (;;) {
        uint8_t* src = nullptr;
        uint32_t n = 0;
        const uint8_t phase = static_cast<uint8_t>((e.ColourPhase + 1) % 3);
        if (Result r = NextScanLine(e, plan, src, n, inRing ? phase : 0)) return r;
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

Result NextColourLine(EngineProcess& e, ScanPlan& plan, uint8_t*& line, uint32_t& length) {
    ColourChannels ch;
    if (Result r = NextColourChannels(e, plan, ch)) return r;
    InterleaveChannels(e.ColourLine.get(), ch.c[0], ch.c[1], ch.c[2], ch.samples);
    line = e.ColourLine.get();
    length = 3 * ch.samples;
    return Ok;
}

}  // namespace kt
