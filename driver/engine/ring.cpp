// Both sides of the ring protocol. The writer (reader thread) owns WriteLine and LinesWritten,
// the consumer (ReadScan) owns ReadLine, FirstLine and LinesReleased; neither takes a lock.
// The consumer releases line k-1 when it asks for line k, so the slot it holds is never
// written. The writer pauses only when every slot holds a line the consumer has not released,
// and is woken when the consumer finds the next line missing (or by StopScan).
#include <algorithm>

#include "control/capture.h"
#include "engine/engine_state.h"
#include "engine/ring_internal.h"
#include "engine/scan_engine.h"
#include "platform/clock.h"

namespace kt {

uint32_t RingFreeLines(const ScanRun& run) {
    uint32_t used = run.LinesWritten.load(std::memory_order_relaxed) -
                    run.LinesReleased.load(std::memory_order_seq_cst);
    return used >= run.RingLines ? 0 : run.RingLines - used;
}

void WakeReader(ScanRun& run) {
    if (run.ReaderPaused.exchange(0, std::memory_order_seq_cst) == 1) platform::SetEvent(run.Wake);
}

void PauseReader(ScanRun& run) {
    run.ReaderPaused.store(1, std::memory_order_seq_cst);
    // Marking first and testing again: a consumer that released lines or a StopScan that came
    // in between is seen here, or it has seen the mark and clears it.
    if (RingFreeLines(run) != 0 || run.StopRequest.load(std::memory_order_seq_cst)) {
        run.ReaderPaused.store(0, std::memory_order_seq_cst);
        return;
    }
    run.Pauses.fetch_add(1, std::memory_order_relaxed);
    // The cleared mark is the wake-up itself, so none can be lost: the event only makes it
    // prompt, and the mark is looked at again at every consumer poll interval.
    while (run.ReaderPaused.load(std::memory_order_seq_cst) != 0)
        platform::WaitEvent(run.Wake, kConsumerPollMs);
}

uint32_t RingSpace(ScanRun& run, uint8_t*& dst, uint32_t left) {
    for (;;) {
        if (run.StopRequest.load(std::memory_order_acquire)) return 0;
        uint32_t free = RingFreeLines(run);
        if (free == 0) {
            PauseReader(run);
            continue;
        }
        uint32_t w = run.WriteLine.load(std::memory_order_relaxed);
        if (w >= run.RingLines) {  // filled to the end: go on at slot 0
            w = 0;
            dst = run.Ring.get();
        }
        uint32_t lines = std::min(free, run.RingLines - w);
        return std::min(lines * run.LineBytes, left);
    }
}

void AdvanceWriteLine(ScanRun& run, uint32_t lines) {
    if (lines == 0) return;
    uint32_t w = run.WriteLine.load(std::memory_order_relaxed) + lines;
    if (w > run.RingLines) w -= run.RingLines;  // one lap ahead
    run.WriteLine.store(static_cast<uint16_t>(w), std::memory_order_release);
    // Publishing the count publishes the bytes of those lines. The consumer stores its mark
    // before it looks at the count, the writer counts before it looks at the mark: one of them
    // sees the other.
    const uint32_t written = run.LinesWritten.fetch_add(lines, std::memory_order_seq_cst) + lines;
    if (written >= run.WakeAtLines.load(std::memory_order_seq_cst))
        platform::SetEvent(run.LineReady);
}

namespace {

// The line count at which the writer wakes a consumer waiting for line k: the lines the read
// still asks for (a host byte never comes from less than a chip byte, so this never counts
// lines the read does not take), within what the ring can hold and the scan delivers.
uint32_t WakeMark(const ScanRun& run, uint32_t k) {
    const uint32_t asked = run.LineBytes != 0 ? run.WantBytes / run.LineBytes : 0;
    const uint32_t room = run.LinesReleased.load(std::memory_order_relaxed) + run.RingLines;
    const uint32_t scan = run.LineBytes != 0 ? run.plan.BytesToRead / run.LineBytes : 0;
    const uint32_t mark = std::min({k + std::max(asked, 1u), room, scan});
    return std::max(mark, k + 1);
}

// Waits for line k: wakes a paused reader, gives up on the reader's failure or after 60 s.
Result WaitForLine(ScanRun& run, uint32_t k) {
    run.WakeAtLines.store(WakeMark(run, k), std::memory_order_seq_cst);
    WakeReader(run);
    uint32_t start = platform::TickCount();
    while (run.LinesWritten.load(std::memory_order_acquire) <= k) {
        if (Result r = run.ReaderResult.load(std::memory_order_acquire)) return r;
        if (platform::TickCount() - start > kImageDataWaitMs) {
            // Past the limit, perhaps only because this process was stopped (SIGSTOP, a
            // suspended machine): the reader, stopped with it, gets one more poll period to
            // bring what waits in the chip, and the ring one more look. The whole period:
            // the event may still be set for a line already taken, which ends a wait at once.
            WakeReader(run);
            const uint32_t last = platform::TickCount();
            while (run.LinesWritten.load(std::memory_order_acquire) <= k &&
                   run.ReaderResult.load(std::memory_order_acquire) == Ok) {
                const uint32_t spent = platform::TickCount() - last;
                if (spent >= kConsumerPollMs) break;
                platform::WaitEvent(run.LineReady, kConsumerPollMs - spent);
            }
            if (run.LinesWritten.load(std::memory_order_acquire) > k) break;
            if (Result r = run.ReaderResult.load(std::memory_order_acquire)) return r;
            return ErrDataTimeout;
        }
        platform::WaitEvent(run.LineReady, kConsumerPollMs);
        // Still missing: a wake-up that came too early is repeated. (Once the line is there,
        // a pause the thread entered since is left alone: that ring is full.)
        if (run.LinesWritten.load(std::memory_order_acquire) <= k) WakeReader(run);
    }
    return Ok;
}

// The slot of the next line to hand out. ReadLine holds the slot of the line handed out last.
uint32_t NextSlot(const ScanRun& run) {
    if (run.FirstLine.load(std::memory_order_relaxed)) return 0;
    const uint32_t slot = run.ReadLine.load(std::memory_order_relaxed) + 1u;
    return slot >= run.RingLines ? 0 : slot;
}

}  // namespace

Result TakeRingLine(uint8_t*& line, uint32_t& length, uint32_t hold) {
    ScanRun* run = Engine().run.get();
    if (!run) return ErrBusy;
    const uint32_t k = run->LinesTaken;
    // The lines held so far are done, but for the last `hold` of them (never the whole ring).
    hold = std::min<uint32_t>(hold, run->RingLines - 1u);
    // Release: the reads of a released slot come before the writer reuses it. A writer that
    // paused on an older count is woken when the consumer finds a line missing.
    run->LinesReleased.store(k - std::min(hold, k), std::memory_order_release);
    if (run->LinesWritten.load(std::memory_order_acquire) <= k) {
        if (Result r = WaitForLine(*run, k)) return r;
    }
    const uint32_t slot = NextSlot(*run);
    run->FirstLine.store(0, std::memory_order_relaxed);
    run->ReadLine.store(static_cast<uint16_t>(slot), std::memory_order_relaxed);
    run->LinesTaken = k + 1;
    line = run->Ring.get() + size_t{slot} * run->LineBytes;
    length = run->LineBytes;
    return Ok;
}

Result PeekRingLines(uint8_t*& first, uint32_t& lines, uint32_t max) {
    ScanRun* run = Engine().run.get();
    if (!run) return ErrBusy;
    const uint32_t k = run->LinesTaken;
    // As TakeRingLine without a hold: the lines taken so far are done.
    run->LinesReleased.store(k, std::memory_order_release);
    uint32_t written = run->LinesWritten.load(std::memory_order_acquire);
    if (written <= k) {
        if (Result r = WaitForLine(*run, k)) return r;
        written = run->LinesWritten.load(std::memory_order_acquire);
    }
    const uint32_t slot = NextSlot(*run);
    // The arrived lines from `slot` on, up to the ring's end (a run never wraps).
    lines = std::min({written - k, run->RingLines - slot, max});
    first = run->Ring.get() + size_t{slot} * run->LineBytes;
    return Ok;
}

void TakeRingLines(uint32_t lines) {
    ScanRun* run = Engine().run.get();
    if (!run || lines == 0) return;
    const uint32_t slot = NextSlot(*run);
    run->FirstLine.store(0, std::memory_order_relaxed);
    run->ReadLine.store(static_cast<uint16_t>(slot + lines - 1), std::memory_order_relaxed);
    run->LinesTaken += lines;
    // All but the last, which stays held as TakeRingLine leaves it.
    run->LinesReleased.store(run->LinesTaken - 1, std::memory_order_release);
}

bool ScanRunning() {
    const EngineProcess& e = Engine();
    return e.run && platform::ThreadRunning(e.ReaderThread);
}

}  // namespace kt
