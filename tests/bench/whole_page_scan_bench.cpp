// Benchmark (not a test): a whole-page 600-dpi colour scan (5104 x 7016) of the built-in test
// chart, from SetScanParameter to StopScan, through the driver and the in-process virtual
// scanner on virtual time. The host reads in 1 MiB blocks and drops the data, as a host that
// streams the page to an encoder would. Reports the wall time and the peak resident memory of
// the process (the targets: at most 0.5 s, and under 24 MiB; 0.39-0.56 s before the host was
// woken once per read rather than once per transfer), the context switches per transfer on the
// wire, and the carriage holds the chip buffer caused before the page's last line (the target:
// none).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_figures.h"
#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "platform/shared_section.h"
#include "scan_record.h"
#include "shading/shading_state.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

namespace {

double PeakMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;  // KiB on Linux
}

// The process's context switches so far: each is a thread that gave way to another.
uint64_t ContextSwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<uint64_t>(u.ru_nvcsw + u.ru_nivcsw);
}

// Opens a colour scan of `w` x `h` 600-dpi pixels at the top left; false on failure.
bool OpenScan(uint16_t w, uint16_t h, DataStatus& ds) {
    ScanParameter p = kt::test::ScanRecord({.width = w, .height = h});
    return SetScanParameter(&p) == 1 && GetDataStatus(&ds) == 1;
}

// Runs an opened scan to its end, reading `block` bytes at a time; the bytes read. The
// carriage holds of the scan, when asked for.
uint64_t RunScan(const DataStatus& ds, std::vector<uint8_t>& block,
                 ktsim::VirtualScanner* sim = nullptr,
                 ktsim::VirtualScanner::CarriageHolds* holds = nullptr) {
    if (StartScan() != 1) return 0;
    uint64_t done = 0;
    while (done < ds.TotalBytes) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block.size(), ds.TotalBytes - done));
        if (ReadScan(0, block.data(), n) != 1) break;
        done += n;
    }
    if (sim && holds) *holds = sim->CaptureHolds();
    StopScan();
    return done;
}

void BM_WholePage600Colour(benchmark::State& state) {
    kt::test::ResetDriverState();
    kt::ResetShadingState();
    kt::platform::UseVirtualClock(true);
    kt::platform::NowMicros();  // this thread takes part in the clock
    // Closed and stopped at every exit, the clock idle while the scanner's threads finish.
    struct Device {
        std::unique_ptr<kt::test::SimulatedScanner> scanner =
            std::make_unique<kt::test::SimulatedScanner>();
        ~Device() {
            kt::CloseScannerDevice();
            kt::platform::ClockIdleScope idle;
            scanner.reset();
        }
    } device;
    kt::test::SimulatedScanner& scanner = *device.scanner;
    scanner.Sim().LoadTestChart();
    const std::string cache = kt::test::TempPath("bench-R415VA.shd");
    if (!kt::OpenScannerDevice(scanner.Path().c_str()) || InitializeScanner() != 1) {
        state.SkipWithError("the virtual scanner did not initialise");
        return;
    }
    std::snprintf(kt::Shading().CacheFilePath, sizeof kt::Shading().CacheFilePath, "%s",
                  cache.c_str());
    std::vector<uint8_t> block(1 << 20);
    // Calibrate the setting first, outside the measurement.
    DataStatus ds{};
    if (!OpenScan(600, 60, ds) || RunScan(ds, block) != ds.TotalBytes) {
        state.SkipWithError("the calibration scan failed");
        return;
    }
    uint64_t bytes = 0;
    double seconds = 0;
    ktsim::VirtualScanner::CarriageHolds holds;
    uint64_t pageBytes = 0;
    uint64_t transactions = 0;  // on the wire, from SetScanParameter to StopScan
    uint64_t switches = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!OpenScan(5104, 7016, ds)) {
            state.SkipWithError("SetScanParameter failed");
            break;
        }
        pageBytes = kt::Shared().scan.setup.plan.ChipTotalBytes;
        const uint64_t first = scanner.Sim().TransactionCount();
        const uint64_t switchesBefore = ContextSwitches();
        bytes = RunScan(ds, block, &scanner.Sim(), &holds);
        switches = ContextSwitches() - switchesBefore;
        transactions = scanner.Sim().TransactionCount() - first;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (bytes != ds.TotalBytes) {
            state.SkipWithError("the page was not read whole");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
    state.counters["peak_MiB"] = PeakMiB();
    state.counters["page_MB"] = bytes / 1e6;
    state.counters["transactions"] = static_cast<double>(transactions);
    const uint64_t early = holds.count && holds.first_at_bytes < pageBytes ? holds.count : 0;
    state.counters["holds"] = static_cast<double>(early);
    kt::bench::RecordFigure("600-dpi colour page on virtual time, wall", seconds, "s",
                            kt::bench::Bound::AtMost, 0.5);
    // Hand-offs between the threads (reader, ReadScan, the virtual scanner's server and line
    // makers) per transfer on the wire; it was 2.8 while the host
    // was woken for every transfer and a line maker for every line.
    kt::bench::RecordFigure("600-dpi colour page on virtual time, context switches per transfer",
                            transactions ? static_cast<double>(switches) / transactions : 0, "",
                            kt::bench::Bound::AtMost, 2.0);
    kt::bench::RecordFigure("600-dpi colour page on virtual time, carriage holds",
                            static_cast<double>(early), "", kt::bench::Bound::AtMost, 0);
    unlink(cache.c_str());
}
BENCHMARK(BM_WholePage600Colour)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    kt::platform::SetSharedSectionTag(kt::test::SectionTag());
    kt::ProcessAttach();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kt::ProcessDetach();
    kt::platform::RemoveSharedSection(sizeof(kt::SharedState));
    return 0;
}
