// Benchmark (not a test): a whole-page 600-dpi colour scan (5104 x 7016) of the test chart
// through real libusb on the emulated USB bus, against the same page over the socket, both on
// virtual time with the virtual scanner in this process. Reported: process CPU time per page
// (the "CPU" column; it includes the virtual scanner's image generation, the same for both, and
// for USB the emulated bus's own work in umockdev, which a real kernel does not do). Also the
// cost of one register read, which for USB includes taking and giving back the device (the
// exchange lock and the interface claim). Figures: the interface claims one 600-dpi page takes
// (each a driver bind on a real kernel) and the cost of one exchange on the emulated bus.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_figures.h"
#include "driver_env.h"
#include "emulated_usb_device.h"
#include "ktscan/ktscan.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "platform/shared_section.h"
#include "shading/shading_state.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

namespace {

enum class Link { Socket, Usb };

constexpr double kClaimsPerPage = 4;      // a claim is a driver bind (and a uevent)
constexpr double kExchangeMicros = 2000;  // one register read, CPU, umockdev's work included

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool OpenScan(uint16_t w, uint16_t h, DataStatus& ds) {
    ScanParameter p{};
    ResetScanner(&p);
    p.Mode = 4;
    p.BitDepth = 24;
    p.XResolution = 600;
    p.YResolution = 600;
    p.Width = w;
    p.Height = h;
    return SetScanParameter(&p) == 1 && GetDataStatus(&ds) == 1;
}

uint64_t RunScan(const DataStatus& ds, std::vector<uint8_t>& block) {
    if (StartScan() != 1) return 0;
    uint64_t done = 0;
    while (done < ds.TotalBytes) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block.size(), ds.TotalBytes - done));
        if (ReadScan(0, block.data(), n) != 1) break;
        done += n;
    }
    StopScan();
    return done;
}

// The scanner behind the chosen link, opened as this process's device, on the virtual clock.
struct Rig {
    std::unique_ptr<kt::test::SimulatedScanner> socket;
    std::unique_ptr<ktsim::VirtualScanner> sim;
    std::unique_ptr<kt::test::EmulatedUsbDevice> usb;
    explicit Rig(Link link) {
        kt::test::ResetDriverState();
        kt::ResetShadingState();
        kt::platform::UseVirtualClock(true);
        kt::platform::NowMicros();
        if (link == Link::Socket) {
            socket = std::make_unique<kt::test::SimulatedScanner>();
            socket->Sim().LoadTestChart();
        } else {
            sim = std::make_unique<ktsim::VirtualScanner>(kt::test::VirtualClockTime());
            sim->LoadTestChart();
            usb = std::make_unique<kt::test::EmulatedUsbDevice>(sim->Handler());
        }
    }
    std::string Device() const { return socket ? socket->Path() : usb->Name(); }
    ~Rig() {
        kt::CloseScannerDevice();
        kt::platform::ClockIdleScope idle;
        usb.reset();
        sim.reset();
        socket.reset();
    }
};

void BM_WholePage600Colour(benchmark::State& state, Link link) {
    Rig rig(link);
    const std::string cache = kt::test::TempPath("bench-usb-R415VA.shd");
    if (FindScannerEx(rig.Device().c_str()) != 1 || InitializeScanner() != 1) {
        state.SkipWithError("the scanner did not initialise");
        return;
    }
    std::snprintf(kt::Shading().CacheFilePath, sizeof kt::Shading().CacheFilePath, "%s",
                  cache.c_str());
    std::vector<uint8_t> block(1 << 20);
    DataStatus ds{};
    if (!OpenScan(600, 60, ds) || RunScan(ds, block) != ds.TotalBytes) {  // calibrates
        state.SkipWithError("the calibration scan failed");
        return;
    }
    uint64_t bytes = 0;
    const int claims_before = rig.usb ? rig.usb->ClaimsGranted() : 0;
    for (auto _ : state) {
        if (!OpenScan(5104, 7016, ds) || (bytes = RunScan(ds, block)) != ds.TotalBytes) {
            state.SkipWithError("the page was not read whole");
            break;
        }
    }
    if (rig.usb && state.iterations() > 0) {
        const double claims = double(rig.usb->ClaimsGranted() - claims_before) /
                              static_cast<double>(state.iterations());
        state.counters["claims_per_page"] = claims;
        kt::bench::RecordFigure("USB interface claims per 600-dpi page", claims, "",
                                kt::bench::Bound::AtMost, kClaimsPerPage);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
    state.counters["page_MB"] = bytes / 1e6;
    unlink(cache.c_str());
}
BENCHMARK_CAPTURE(BM_WholePage600Colour, Socket, Link::Socket)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WholePage600Colour, Usb, Link::Usb)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RegisterRead(benchmark::State& state, Link link) {
    Rig rig(link);
    if (FindScannerEx(rig.Device().c_str()) != 1) {
        state.SkipWithError("the scanner did not open");
        return;
    }
    uint8_t v = 0;
    const double cpu_before = ProcessCpuSeconds();
    for (auto _ : state)
        if (ReadRegister(0x2C, &v) != 1) {
            state.SkipWithError("a read failed");
            break;
        }
    if (link == Link::Usb && state.iterations() > 0) {
        const double us =
            1e6 * (ProcessCpuSeconds() - cpu_before) / static_cast<double>(state.iterations());
        kt::bench::RecordFigure("USB exchange (register read) on the emulated bus, CPU", us, "us",
                                kt::bench::Bound::AtMost, kExchangeMicros);
    }
}
BENCHMARK_CAPTURE(BM_RegisterRead, Socket, Link::Socket)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RegisterRead, Usb, Link::Usb)
    ->Iterations(500)  // one run, so the figure is recorded once
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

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
