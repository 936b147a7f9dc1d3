// The reader thread: moves image data from the chip's buffer into the ring as fast as the chip
// delivers it, holding back the tail of a scan that ends near the far end of the bed.
#include <algorithm>
#include <atomic>

#include "base/last_error.h"
#include "control/capture.h"
#include "engine/engine_shared.h"
#include "engine/engine_state.h"
#include "engine/reader_pacing.h"
#include "engine/ring_internal.h"
#include "engine/scan_engine.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "platform/clock.h"
#include "setup/scan_plan.h"

namespace kt {
namespace {

constexpr uint32_t kTailPollMs = 100;
constexpr uint32_t kImageChunkUnit = 1024;

std::atomic_ref<uint32_t> ScanFinishedFlag() {
    return std::atomic_ref<uint32_t>(SharedEngine().ScanFinished);
}

// The shared end-of-scan state is the scan's, not this thread's, once StopScan gave up on it.
bool OwnsScan(const ScanRun& run) {
    return run.Abandoned.load(std::memory_order_acquire) != kRunAbandoned;
}

Result FinishScan(const ScanRun& run) {
    if (!OwnsScan(run)) return Ok;
    if (ScanFinishedFlag().load(std::memory_order_acquire) == 0) {
        if (Result r = EndOfScan()) return r;
    }
    ScanFinishedFlag().store(1, std::memory_order_release);
    return Ok;
}

bool Stopping(const ScanRun& run) { return run.StopRequest.load(std::memory_order_acquire) != 0; }

Result ReadLoop(ScanRun& run) {
    const ReaderPlan& p = run.plan;
    const uint32_t lineBytes = run.LineBytes;
    const bool largeBlocks = (ShadowOf(reg::PixelProcessing) & bits::LargeImageBlock) != 0;
    uint32_t left = p.BytesToRead;
    bool nearEnd = p.NearFarEnd;
    bool bufferShort = false;
    uint32_t tail =
        TailBytes(lineBytes, left, nearEnd, p.ChipTotalBytes, p.ChipXResolution, p.ChipMode);
    uint8_t* dst = run.Ring.get();
    uint32_t space = std::min(run.RingBytes, left);
    uint32_t partial = 0;
    bool tailPhaseDone = false;

    for (;;) {
        while (left != 0 && !Stopping(run)) {
            uint32_t t0 = platform::TickCount();
            while (space != 0 && !Stopping(run)) {
                // Decided before the look: a process stopped past the limit (SIGSTOP, a
                // suspended machine) still looks at what arrived meanwhile before giving up.
                const bool expired = platform::TickCount() - t0 > kImageDataWaitMs;
                uint8_t v = 0;
                if (Result r = ReadReg(reg::FillLevel, v)) return r;
                if (v <= 1) {
                    if (expired) return ErrDataTimeout;
                    // Nothing to fetch yet. The wait is a share of the time the chip needs to
                    // fill its buffer to the limit at this scan's line rate, so the carriage is
                    // never held, and long enough that the next transfer is worth its cost.
                    if (p.PollWaitMs != 0) platform::SleepMs(p.PollWaitMs);
                    continue;
                }
                uint32_t units = largeBlocks ? (v - 1u) * 8u : 2u * v - 2u;
                const uint32_t available = (units - 1u) * kImageChunkUnit;
                uint32_t chunk = std::min(space, available);
                if (Result r = ReadRegBlock(reg::DataPort, dst, chunk)) return r;
                if (run.DataStarted.exchange(1, std::memory_order_acq_rel) == 0)
                    platform::SetEvent(run.LineReady);  // StartScan waits for the first data
                left -= chunk;
                dst += chunk;
                space -= chunk;
                AdvanceWriteLine(run, (chunk + partial) / lineBytes);
                partial = (chunk + partial) % lineBytes;
                if ((left == 0 || Stopping(run)) && (!nearEnd || Stopping(run))) {
                    if (Result r = FinishScan(run)) return r;
                    if (Stopping(run)) return Ok;
                }
                // All the chip could give is taken: what it holds now is less than a chunk
                // worth a transfer, so the next look comes after the same wait.
                if (chunk == available && left != 0 && p.PollWaitMs != 0 && !Stopping(run))
                    platform::SleepMs(p.PollWaitMs);
                t0 = platform::TickCount();
            }
            if (left != 0) space = RingSpace(run, dst, left);
        }
        if (tailPhaseDone || !nearEnd || Stopping(run) || bufferShort) break;
        // Tail phase: wait for the chip to hold the carriage (or reach the far end), then
        // either read the tail from the chip's buffer with the motor stopped, or lower the
        // buffer limit and read on with it running when the chip holds too little.
        tailPhaseDone = true;
        left = tail;
        nearEnd = false;
        uint32_t t1 = platform::TickCount();
        for (;;) {
            if (platform::TickCount() - t1 > p.TailWait) break;
            platform::SleepMs(kTailPollMs);
            if (Stopping(run)) break;
            uint8_t s = 0;
            if (Result r = ReadReg(reg::MemorySelect, s)) return r;
            if (s & bits::CarriageHeld) break;
        }
        uint8_t v = 0;
        if (Result r = ReadReg(reg::FillLevel, v)) return r;
        int64_t held = largeBlocks ? (8 * int64_t{v} - 9) * 1024 : (2 * int64_t{v} - 3) * 1024;
        if (held < int64_t{left}) {
            bufferShort = true;
            uint8_t limit = static_cast<uint8_t>(ShadowOf(reg::BufferLimit) - v + 2);
            if (Result r = WriteReg(reg::BufferLimit, limit)) return r;
        } else {
            if (Result r = WriteReg(reg::Command, cmd::Stop)) return r;
        }
        if (left != 0) space = RingSpace(run, dst, left);
        if (left == 0 || Stopping(run)) break;
    }
    if (Stopping(run) || (bufferShort && left == 0)) {
        if (Result r = FinishScan(run)) return r;
    }
    return Ok;
}

}  // namespace

uint32_t TailBytes(uint32_t lineBytes, uint32_t& left, bool nearEnd, uint32_t chipTotalBytes,
                   uint16_t chipXResolution, uint16_t chipMode) {
    if (!nearEnd || lineBytes == 0) return 0;
    uint32_t cap =
        UsesLargeScanBuffer(chipTotalBytes, chipXResolution) ? kLargeScanBuffer : kSmallScanBuffer;
    uint32_t reserve = (chipMode == kChipColour ? 12u : 4u) * lineBytes;
    if (reserve + 3 * 1024 >= cap) return 0;
    uint32_t t = cap - reserve;
    t = (t / 1024 - 3) * 1024;
    uint32_t tail = (t / lineBytes) * lineBytes;
    tail = std::min(tail, (left / lineBytes) * lineBytes);  // never more than the scan holds
    left -= tail;
    return tail;
}

// The thread body. `arg` is a heap-held reference to the run, which the thread owns from now
// on: the ring outlives the thread however StopScan ends.
void ReaderThreadMain(void* arg) {
    std::shared_ptr<ScanRun> run(std::move(*static_cast<std::shared_ptr<ScanRun>*>(arg)));
    delete static_cast<std::shared_ptr<ScanRun>*>(arg);
    Result r = ReadLoop(*run);
    if (r != Ok) {
        run->ReaderResult.store(r, std::memory_order_release);
        if (OwnsScan(*run)) {
            ScanFinishedFlag().store(1, std::memory_order_release);  // StopScan need not wait
            LastErrorCode().store(r);
        }
    }
    run->ReaderEnded.store(1, std::memory_order_release);
    platform::SetEvent(run->LineReady);  // a waiting consumer sees the failure at once
    bool abandoned = run->Abandoned.exchange(kRunEnded, std::memory_order_acq_rel) == kRunAbandoned;
    run.reset();  // an abandoned run's ring goes with its last user
    if (abandoned) Engine().AbandonedCount.fetch_sub(1, std::memory_order_acq_rel);
}

void ResetEngineForScan(EngineProcess& e, EngineShared& shared, const ScanPlan& plan) {
    e.ColourPhase = 2;  // the first channel line taken is channel 0
    e.PendingData = nullptr;
    e.ScanFailure = Ok;
    e.ReadScanCalls.store(0);
    std::atomic_ref<uint32_t>(shared.PendingBytes).store(0);
    std::atomic_ref<uint32_t>(shared.ScanFinished).store(0);
    if (ScanRun* run = e.run.get()) {
        run->plan = ReaderPlan{plan.BytesToRead,     plan.ChipTotalBytes, plan.ChipMode,
                               plan.ChipXResolution, plan.TailWait,       plan.NearFarEnd != 0,
                               ScanPollWaitMs(plan)};
        run->ReaderPaused.store(0);
        run->FirstLine.store(1);
        run->WriteLine.store(0);
        run->ReadLine.store(0);
        run->LinesWritten.store(0);
        run->LinesReleased.store(0);
        run->LinesTaken = 0;
        run->WantBytes = 0;
        run->WakeAtLines.store(0);
        run->StopRequest.store(0);
        run->DataStarted.store(0);
        run->ReaderResult.store(0);
        run->ReaderEnded.store(0);
    }
}

Result StartReaderThread(EngineProcess& e) {
    if (!e.run || platform::ThreadRunning(e.ReaderThread)) return ErrThread;
    auto* arg = new std::shared_ptr<ScanRun>(e.run);
    if (!platform::StartThread(e.ReaderThread, ReaderThreadMain, arg)) {
        delete arg;
        return ErrThread;
    }
    return Ok;
}

bool ReaderDataStarted() {
    const ScanRun* run = Engine().run.get();
    return run && run->DataStarted.load(std::memory_order_acquire) != 0;
}

void WaitReaderDataStarted(uint32_t timeoutMs) {
    ScanRun* run = Engine().run.get();
    if (!run) return;
    const uint32_t start = platform::TickCount();
    // The thread signals the first data (and its end); the re-check interval only bounds a
    // signal taken by someone else.
    while (!run->DataStarted.load(std::memory_order_acquire) &&
           !run->ReaderEnded.load(std::memory_order_acquire)) {
        const uint32_t spent = platform::TickCount() - start;
        if (spent >= timeoutMs) return;
        platform::WaitEvent(run->LineReady, std::min(timeoutMs - spent, kConsumerPollMs));
    }
}

bool MarkReaderAbandoned(ScanRun& run) {
    uint32_t expected = 0;
    if (!run.Abandoned.compare_exchange_strong(expected, kRunAbandoned, std::memory_order_acq_rel))
        return false;  // it has just ended
    Engine().AbandonedCount.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

uint32_t AbandonedReaders() { return Engine().AbandonedCount.load(std::memory_order_acquire); }

}  // namespace kt
