// ReadScan: the next `count` bytes of the image as a plain stream of host lines. The current
// line stays in place between calls, so any byte count per call gives the same stream.
#include <atomic>
#include <cstring>

#include "api/busy_guard.h"
#include "api/export_result.h"
#include "engine/engine_state.h"
#include "engine/scan_engine.h"
#include "state/shared_state.h"

namespace {

constexpr uint32_t kSmallCopy = 16;

// The next host line: into PendingData, or, for a colour line that fits in what the host
// still asks for, interleaved straight from the ring into the host's buffer (which then
// advances by the line). Colour reduced to gray or line art uses only the second channel line.
kt::Result FetchHostLine(kt::EngineProcess& e, kt::ScanSetupState& setup, uint32_t& left,
                         uint8_t*& buffer, uint32_t& count) {
    if (setup.plan.ChipMode != kt::kChipColour) {
        uint8_t* line = nullptr;
        if (kt::Result r = kt::NextScanLine(e, setup.plan, line, left)) return r;
        e.PendingData = line;
        return kt::Ok;
    }
    kt::ColourChannels ch;
    if (kt::Result r = kt::NextColourChannels(e, setup.plan, ch)) return r;
    switch (setup.request.ColourConversion) {
        case kt::kConvertGray:
            e.PendingData = ch.c[1];
            left = ch.samples;
            return kt::Ok;
        case kt::kConvertLineArt:
            e.PendingData = ch.c[1];
            left = kt::PackLineArt(std::span<uint8_t>(ch.c[1], ch.samples), ch.samples);
            return kt::Ok;
        default:
            break;
    }
    const uint32_t length = 3 * ch.samples;
    if (count >= length) {
        kt::InterleaveChannels(buffer, ch.c[0], ch.c[1], ch.c[2], ch.samples);
        buffer += length;
        count -= length;
        left = 0;
        return kt::Ok;
    }
    kt::InterleaveChannels(e.ColourLine.get(), ch.c[0], ch.c[1], ch.c[2], ch.samples);
    e.PendingData = e.ColourLine.get();
    left = length;
    return kt::Ok;
}

}  // namespace

KTSCAN_API int32_t ReadScan(uint32_t /*reserved*/, uint8_t* buffer, uint32_t count) {
    kt::GuardHold guard = kt::TakeWaitingGuard(true);
    if (!guard.Held()) return kt::Report(guard.Status());
    kt::EngineProcess& e = kt::Engine();
    // Without a reader thread the scan's buffers are gone (not started, or stopped).
    if (!kt::Process().ScanOwner || !kt::ScanRunning()) return kt::Report(kt::ErrBusy);
    // A failure of this scan (the reader thread's, or an earlier read's) ends reading it; the
    // code is reported again even if the host has cleared it meanwhile.
    kt::Result pending = e.run->ReaderResult.load(std::memory_order_acquire);
    if (pending == kt::Ok) pending = e.ScanFailure;
    if (pending != kt::Ok) {
        e.ScanFailure = pending;
        return kt::Report(pending);
    }
    e.ReadScanCalls.fetch_add(1, std::memory_order_relaxed);
    kt::ScanStateBlock& scan = kt::Shared().scan;
    std::atomic_ref<uint32_t> pendingBytes(scan.engine.PendingBytes);
    uint32_t left = pendingBytes.load(std::memory_order_relaxed);
    // Single-channel lines go straight into the host's buffer, a run at a time, while a whole
    // line fits in what the call still asks for.
    const uint32_t direct =
        scan.setup.plan.ChipMode != kt::kChipColour ? kt::HostLineBytes(scan.setup.plan) : 0;
    while (count > 0) {
        if (left > 0) {
            uint32_t n = left < count ? left : count;
            if (n <= kSmallCopy) {  // a call into memcpy costs more than a few bytes
                for (uint32_t i = 0; i < n; ++i) buffer[i] = e.PendingData[i];
            } else {
                std::memcpy(buffer, e.PendingData, n);
            }
            e.PendingData += n;
            buffer += n;
            left -= n;
            count -= n;
        }
        if (left == 0 && count > 0) {
            e.run->WantBytes = count;  // a waiting call is woken when that much has come
            const kt::Result r = direct != 0 && count >= direct
                                     ? kt::NextScanLines(e, scan.setup.plan, buffer, count)
                                     : FetchHostLine(e, scan.setup, left, buffer, count);
            if (r != kt::Ok) {
                e.ScanFailure = r;
                pendingBytes.store(0, std::memory_order_relaxed);
                return kt::Report(r);
            }
        }
    }
    pendingBytes.store(left, std::memory_order_relaxed);
    return 1;
}
