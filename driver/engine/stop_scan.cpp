// StopScan: ends the reader thread (or runs the end of a scan that never started), releases
// the scan's buffers and closes the scan.
#include <atomic>

#include "api/busy_guard.h"
#include "api/export_result.h"
#include "control/capture.h"
#include "engine/engine_state.h"
#include "engine/ring_internal.h"
#include "engine/scan_engine.h"
#include "platform/clock.h"
#include "state/shared_state.h"

namespace {
constexpr uint32_t kStopPollMs = 10;
}  // namespace

KTSCAN_API int32_t StopScan(void) {
    kt::ProcessState& p = kt::Process();
    if (!p.ScanOwner) return 1;  // nothing of ours to stop; another process may be scanning
    kt::GuardHold guard = kt::TakeGuardUnchecked();
    kt::EngineProcess& e = kt::Engine();
    kt::SharedState& s = kt::Shared();
    std::atomic_ref<uint32_t> finished(s.scan.engine.ScanFinished);
    kt::Result result = kt::Ok;
    if (kt::platform::ThreadRunning(e.ReaderThread)) {
        kt::ScanRun& run = *e.run;
        run.StopRequest.store(1, std::memory_order_seq_cst);
        kt::WakeReader(run);
        // The thread ends on its own once it sees the request; one that is stuck past the
        // limit is left to finish by itself: it holds its own reference to the ring and no
        // longer touches the scan's shared state.
        // Waited for in short steps, so time never runs far ahead of a thread that is about
        // to see the request.
        uint32_t start = kt::platform::TickCount();
        bool joined = false;
        while (!(joined = kt::platform::JoinThread(e.ReaderThread, kStopPollMs)) &&
               kt::platform::TickCount() - start <= kt::kImageDataWaitMs) {
        }
        if (!joined) {
            if (kt::MarkReaderAbandoned(run))
                kt::platform::AbandonThread(e.ReaderThread);
            else
                joined = kt::platform::JoinThread(e.ReaderThread, kt::platform::kInfinite);
        }
        // A reader the system ended before it saw the request (the other threads of a process
        // that is exiting) left the capture running: it is ended here.
        if (joined && finished.load() == 0) {
            if (kt::Result r = kt::EndOfScan()) result = r;
            finished.store(1);
        }
        kt::FreeRing();
        kt::FreeKeepMaps();
    } else {
        kt::FreeRing();
        kt::FreeKeepMaps();
        if (finished.load() == 0) {
            if (kt::Result r = kt::EndOfScan()) result = r;
        }
        finished.store(1);
    }
    std::atomic_ref<uint32_t>(s.scan.engine.PendingBytes).store(0);
    e.ScanFailure = kt::Ok;
    e.ReadScanCalls.store(0);  // the next scan starts unread, even if it is never started
    guard.Release();           // the guard before the scan, as the counts go down in that order
    kt::CloseScan();
    if (result != kt::Ok) return kt::Report(result);
    return 1;
}
