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

// The next host line into PendingData: colour interleaved and reduced as the request asks.
kt::Result FetchHostLine(uint32_t& left) {
    kt::EngineProcess& e = kt::Engine();
    const kt::SharedState& s = kt::Shared();
    uint8_t* line = nullptr;
    uint32_t length = 0;
    if (s.scan.setup.plan.ChipMode == kt::kChipColour) {
        if (kt::Result r = kt::NextColourLine(line, length)) return r;
        std::span<uint8_t> bytes(line, length);
        switch (s.scan.setup.request.ColourConversion) {
            case kt::kConvertGray:
                length = kt::ColourToGray(bytes, length / 3);
                break;
            case kt::kConvertLineArt:
                length = kt::ColourToLineArt(bytes, length / 3);
                break;
            default:
                break;
        }
    } else {
        if (kt::Result r = kt::NextScanLine(line, length)) return r;
    }
    e.PendingData = line;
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
    std::atomic_ref<uint32_t> pendingBytes(kt::SharedEngine().PendingBytes);
    uint32_t left = pendingBytes.load(std::memory_order_relaxed);
    while (count > 0) {
        if (left > 0) {
            uint32_t n = left < count ? left : count;
            std::memcpy(buffer, e.PendingData, n);
            e.PendingData += n;
            buffer += n;
            left -= n;
            count -= n;
        }
        if (left == 0 && count > 0) {
            if (kt::Result r = FetchHostLine(left)) {
                e.ScanFailure = r;
                pendingBytes.store(0, std::memory_order_relaxed);
                return kt::Report(r);
            }
        }
    }
    pendingBytes.store(left, std::memory_order_relaxed);
    return 1;
}
