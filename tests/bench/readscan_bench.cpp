// Benchmark (not a test): ReadScan per chip mode and conversion on a scan whose whole image
// is already in the ring, against memcpy of the same ring bytes in the same run. No device
// takes part: the ring is filled and published through the engine's own ring structures, as
// a reader thread that delivered every line and ended leaves it, and every iteration reads
// the image again from the first line in one ReadScan call.
//
// Reported per mode: bytes_per_second (ring bytes consumed by ReadScan per second),
// memcpy_Bps (memcpy of the same number of bytes, ring to a separate buffer), vs_memcpy
// (the ratio of the two) and host_MB (bytes delivered to the host per pass).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "driver_env.h"
#include "engine/engine_state.h"
#include "engine/ring_internal.h"
#include "engine/scan_engine.h"
#include "engine_scan.h"
#include "image_source_device.h"
#include "ktscan/ktscan.h"
#include "platform/shared_section.h"
#include "platform/thread.h"
#include "read_scan_cases.h"
#include "state/shared_state.h"

namespace {

using kt::test::PlanSpec;

struct Mode {
    const char* name;
    PlanSpec spec;
    uint32_t hostBytes;  // per pass
};

// The measured scans are the ones read_scan_test proves; every image is about 3 MB of chip
// data, more than the caches below the last level hold.
std::vector<Mode> Modes() {
    std::vector<Mode> modes;
    for (const kt::test::MeasuredScan& m : kt::test::MeasuredScans())
        modes.push_back({m.name, m.spec, kt::test::HostBytesPerLine(m) * m.spec.planLines});
    return modes;
}

std::map<std::string, double> g_ratio;

// The stand-in for a reader thread that has delivered the whole image and ended.
void ReaderDone(void*) {}

// Opens the scan, allocates the engine's buffers for `spec` with a ring that holds the whole
// image, fills it with the test pattern and publishes every line. False on failure.
bool FillRing(PlanSpec spec) {
    kt::test::ResetDriverState();
    const uint32_t channels = spec.chipMode == kt::kChipColour ? 3 : 1;
    spec.ringBudget = (spec.skipLines + spec.scanLines * channels) * spec.chipLineBytes;
    kt::test::ApplyPlan(spec);
    kt::Process().ScanOwner = true;
    kt::Shared().ScanOpenCount.store(1);
    kt::ScanStateBlock& scan = kt::Shared().scan;
    if (kt::BuildKeepMaps(kt::Engine(), scan.setup) != kt::Ok ||
        kt::AllocateRing(kt::Engine(), scan.setup.plan) != kt::Ok)
        return false;
    kt::ResetEngineForScan(kt::Engine(), scan.engine, scan.setup.plan);
    kt::ScanRun& run = *kt::Engine().run;
    if (run.RingBytes != spec.ringBudget) return false;
    for (uint32_t line = 0; line < run.RingLines; ++line)
        for (uint32_t i = 0; i < run.LineBytes; ++i)
            run.Ring.get()[size_t{line} * run.LineBytes + i] = kt::test::ImageByte(line, i);
    kt::AdvanceWriteLine(run, run.RingLines);
    run.DataStarted.store(1);
    run.ReaderEnded.store(1);
    kt::Shared().scan.engine.ScanFinished = 1;
    return kt::platform::StartThread(kt::Engine().ReaderThread, ReaderDone, nullptr);
}

// Back to the first line of the image, consumer side only: the lines stay published.
void Rewind(const PlanSpec& spec) {
    kt::EngineProcess& e = kt::Engine();
    kt::ScanRun& run = *e.run;
    run.FirstLine.store(1);
    run.ReadLine.store(0);
    run.LinesReleased.store(0);
    run.LinesTaken = 0;
    e.ColourPhase = 2;
    e.PendingData = nullptr;
    e.YKeepCursor = 0;
    kt::Shared().scan.engine.PendingBytes = 0;
    kt::Shared().scan.setup.plan.SkipLines = spec.skipLines;
}

// memcpy of `bytes` bytes `reps` times; bytes per second.
double MemcpyRate(const uint8_t* src, size_t bytes, int64_t reps) {
    std::vector<uint8_t> dst(bytes, 1);
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t k = 0; k < reps; ++k) {
        std::memcpy(dst.data(), src, bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
    return static_cast<double>(bytes) * static_cast<double>(reps) / t.count();
}

void BM_ReadScan(benchmark::State& state, const Mode& mode) {
    if (!FillRing(mode.spec)) {
        state.SkipWithError("the ring could not be set up");
        StopScan();
        return;
    }
    const size_t ringBytes = kt::Engine().run->RingBytes;
    std::vector<uint8_t> host(mode.hostBytes);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Rewind(mode.spec);
        if (ReadScan(0, host.data(), mode.hostBytes) != 1) {
            state.SkipWithError("ReadScan failed");
            break;
        }
        benchmark::DoNotOptimize(host.data());
        benchmark::ClobberMemory();
    }
    std::chrono::duration<double> readTime = std::chrono::steady_clock::now() - start;
    const int64_t passes = std::max<int64_t>(state.iterations(), 1);
    const double readRate = static_cast<double>(ringBytes) * static_cast<double>(passes) /
                            std::max(readTime.count(), 1e-9);
    const double copyRate = MemcpyRate(kt::Engine().run->Ring.get(), ringBytes, passes);
    state.SetBytesProcessed(static_cast<int64_t>(ringBytes) * state.iterations());
    state.counters["memcpy_Bps"] = copyRate;
    state.counters["vs_memcpy"] = readRate / copyRate;
    state.counters["host_MB"] = mode.hostBytes / 1e6;
    g_ratio[mode.name] = readRate / copyRate;  // the last (longest) run of the mode counts
    StopScan();
}

}  // namespace

int main(int argc, char** argv) {
    kt::platform::SetSharedSectionTag(kt::test::SectionTag());
    kt::ProcessAttach();
    static const std::vector<Mode> modes = Modes();
    for (const Mode& m : modes)
        benchmark::RegisterBenchmark((std::string("BM_ReadScan/") + m.name).c_str(), BM_ReadScan, m)
            ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Colour, the page a scan mostly makes, close to memcpy; no mode far behind it.
    for (const Mode& m : modes)
        if (g_ratio.count(m.name))
            kt::bench::RecordFigure(std::string("ReadScan ") + m.name + " vs memcpy",
                                    g_ratio[m.name], "x", kt::bench::Bound::AtLeast,
                                    std::string(m.name) == "colour_interleave_600" ? 0.66 : 0.25);
    kt::ProcessDetach();
    kt::platform::RemoveSharedSection(sizeof(kt::SharedState));
    return 0;
}
