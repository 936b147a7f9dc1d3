// Benchmark (not a test): a long-running host that keeps the driver attached and the scanner
// open, as a scan server does, and runs job after job against the ktscan-sim daemon on real
// time: each job a 300-dpi colour strip (SetScanParameter, StartScan, ReadScan to the end,
// StopScan), each requested once the carriage is back from the one before. The figure is the
// slowest time from a job's start to its first line, over the jobs after the first (the first one
// calibrates the setting); the target is 1.0 s.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "ktscan/ktscan.h"
#include "platform/shared_section.h"
#include "state/shared_state.h"

namespace {

constexpr int kJobs = 5;
constexpr double kFirstLineSeconds = 1.0;
constexpr unsigned kBetweenJobsSeconds = 3;

double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One job: the seconds to its first line (negative on failure).
double RunJob() {
    const auto start = std::chrono::steady_clock::now();
    ScanParameter p{};
    ResetScanner(&p);
    p.Mode = 4;
    p.BitDepth = 24;
    p.XResolution = p.YResolution = 300;
    p.Left = 600;  // at the top of the glass, as a page placed at its edge
    p.Top = 0;
    p.Width = 2400;
    p.Height = 120;
    DataStatus ds{};
    if (SetScanParameter(&p) != 1 || GetDataStatus(&ds) != 1) return -1;
    if (StartScan() != 1) return -1;
    std::vector<uint8_t> line(ds.LineBytes);
    double first = -1;
    for (uint32_t y = 0; y < ds.Lines; ++y) {
        if (ReadScan(0, line.data(), ds.LineBytes) != 1) {
            first = -1;
            break;
        }
        if (y == 0) first = Since(start);
    }
    return StopScan() == 1 ? first : -1;
}

void BM_HostJobs(benchmark::State& state) {
    char pattern[] = "/tmp/ktscan-host-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("cannot create a scratch directory");
        return;
    }
    const std::string dir = pattern;
    const std::string socket = dir + "/scanner.sock";
    const pid_t daemon = fork();
    if (daemon == 0) {
        execl(KTSCAN_SIM_BIN, KTSCAN_SIM_BIN, "--socket", socket.c_str(), nullptr);
        _exit(127);
    }
    for (int i = 0; i < 200 && access(socket.c_str(), F_OK) != 0; ++i) usleep(50000);
    setenv("TMPDIR", dir.c_str(), 1);  // the calibration cache of this host
    double slowest = 0;
    bool ok = FindScannerEx(socket.c_str()) == 1 && InitializeScanner() == 1;
    for (auto _ : state) {
        for (int job = 0; ok && job < kJobs; ++job) {
            // The next request comes once the carriage is back from the last strip.
            if (job > 0) sleep(kBetweenJobsSeconds);
            const double first = RunJob();
            ok = first >= 0;
            if (job > 0) slowest = std::max(slowest, first);
            state.counters["job" + std::to_string(job) + "_first_line_s"] = first;
        }
        state.SetIterationTime(slowest);
    }
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    std::system(("rm -rf '" + dir + "'").c_str());
    if (!ok) {
        state.SkipWithError("a job failed");
        return;
    }
    kt::bench::RecordFigure("long-running host, every job after the first: to its first line",
                            slowest, "s", kt::bench::Bound::AtMost, kFirstLineSeconds);
}
BENCHMARK(BM_HostJobs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    kt::platform::SetSharedSectionTag("host-jobs-bench-" + std::to_string(getpid()));
    kt::ProcessAttach();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kt::ProcessDetach();
    kt::platform::RemoveSharedSection(sizeof(kt::SharedState));
    return 0;
}
