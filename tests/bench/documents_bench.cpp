// Benchmark (not a test): what the documents people keep cost, on a whole A4 page of 11-point
// words at 600 dpi, through the ktscan command line on the driver's virtual clock (the scan's
// carriage and bus cost no wall time, so what remains is the host's work):
//
//  - a 600-dpi colour page to PDF with and without --ocr: the time and CPU --ocr adds to the
//    page, and the tool's peak resident memory with --ocr (tesseract included; the copy it
//    recognises is 300-dpi gray, about 8.5 MB for A4);
//  - pages at the made resolutions (50, 100, 200, 400) against the scanner's own resolution
//    they are scanned at (150, 300, 600), gray to PNM: the CPU of each run, so the resampling
//    shows as the difference (the made one writes fewer pixels, so this is an upper bound on
//    the filter's cost beside the scan's).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_figures.h"

namespace {

using kt::bench::Bound;
using kt::bench::RecordFigure;

const std::string kTool = KTSCAN_VIRTUAL_CLOCK_BIN;
const std::string kPageMaker = KTSCAN_TEXT_PAGE_MAKER;

constexpr double kOcrPeakMiB = 200;        // a 600-dpi colour A4 page with --ocr
constexpr double kOcrAddedSeconds = 10;    // the recognition of one page, beside the scan
constexpr double kResampleCpuShare = 1.5;  // a made resolution's CPU against its scan's own

struct Outcome {
    int status = -1;
    double seconds = 0, cpu_seconds = 0, peak_mib = 0;
};

Outcome RunTool(const std::vector<std::string>& args, const std::string& tmpdir) {
    Outcome o;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TMPDIR", tmpdir.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kTool.c_str(), argv.data());
        _exit(127);
    }
    if (pid < 0) return o;
    int raw = 0;
    rusage u{};
    if (wait4(pid, &raw, 0, &u) != pid) return o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    o.cpu_seconds =
        u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
    o.peak_mib = u.ru_maxrss / 1024.0;  // KiB on Linux
    return o;
}

// A scratch directory with the A4 page of words (PPM: the virtual scanner reads it row by row),
// made once.
struct Setup {
    std::string dir, page, error;
};
const Setup& TheSetup() {
    static const Setup setup = [] {
        Setup s;
        char templ[] = "/tmp/ktscan-documents-bench-XXXXXX";
        if (!mkdtemp(templ)) return s.error = "cannot make a scratch directory", s;
        s.dir = templ;
        s.page = s.dir + "/a4.ppm";
        const std::string command =
            "/usr/bin/python3 " + kPageMaker + " " + s.page + " " + s.dir + "/a4.tsv 4960 7016";
        if (std::system(command.c_str()) != 0) s.error = "cannot make the page: " + command;
        // A first short scan calibrates, so no timed run carries a calibration.
        for (const char* dpi : {"150", "300", "600"})
            RunTool({"scan", "--mode", "gray", "--resolution", dpi, "-x", "10", "-y", "10", "-o",
                     s.dir + "/warm.pnm"},
                    s.dir);
        for (const char* mode : {"color"})
            RunTool({"scan", "--mode", mode, "--resolution", "600", "-x", "10", "-y", "10", "-o",
                     s.dir + "/warm.pnm"},
                    s.dir);
        return s;
    }();
    return setup;
}

std::map<std::string, Outcome> g_runs;

void BM_OcrPage(benchmark::State& state, bool ocr) {
    const Setup& s = TheSetup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    std::vector<std::string> args = {
        "scan",         "--document", s.page, "--page",           "A4", "--mode", "color",
        "--resolution", "600",        "-o",   s.dir + "/page.pdf"};
    if (ocr) args.push_back("--ocr");
    Outcome o;
    for (auto _ : state) {
        o = RunTool(args, s.dir);
        state.SetIterationTime(o.seconds);
    }
    if (o.status != 0)
        return state.SkipWithError(("ktscan exited with " + std::to_string(o.status)).c_str());
    state.counters["cpu_s"] = o.cpu_seconds;
    state.counters["peak_MiB"] = o.peak_mib;
    g_runs[ocr ? "ocr" : "plain"] = o;
    if (ocr)
        RecordFigure("600-dpi colour A4 page to PDF with --ocr, tool peak memory", o.peak_mib,
                     "MiB", Bound::AtMost, kOcrPeakMiB);
    if (ocr && g_runs.count("plain")) {
        const Outcome& plain = g_runs["plain"];
        RecordFigure("600-dpi colour A4 page, time --ocr adds (virtual clock)",
                     o.seconds - plain.seconds, "s", Bound::AtMost, kOcrAddedSeconds);
        std::printf("--ocr adds %.2f s wall and %.2f s CPU to the page (%.2f s -> %.2f s)\n",
                    o.seconds - plain.seconds, o.cpu_seconds - plain.cpu_seconds, plain.seconds,
                    o.seconds);
    }
}

void BM_MadeResolution(benchmark::State& state, int dpi, int scanned) {
    const Setup& s = TheSetup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    Outcome made, own;
    for (auto _ : state) {
        auto run = [&](int d) {
            return RunTool({"scan", "--document", s.page, "--page", "A4", "--mode", "gray",
                            "--resolution", std::to_string(d), "-o", s.dir + "/page.pnm"},
                           s.dir);
        };
        own = run(scanned);
        made = run(dpi);
        state.SetIterationTime(made.seconds);
    }
    if (made.status != 0 || own.status != 0) return state.SkipWithError("ktscan failed");
    state.counters["cpu_s"] = made.cpu_seconds;
    state.counters["own_cpu_s"] = own.cpu_seconds;
    RecordFigure("gray A4 page at " + std::to_string(dpi) + " dpi (from " +
                     std::to_string(scanned) + "), CPU against the " + std::to_string(scanned) +
                     "-dpi page's",
                 made.cpu_seconds / own.cpu_seconds, "x", Bound::AtMost, kResampleCpuShare);
}

BENCHMARK_CAPTURE(BM_OcrPage, plain, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_OcrPage, ocr, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MadeResolution, 50, 50, 150)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MadeResolution, 100, 100, 300)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MadeResolution, 200, 200, 600)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_MadeResolution, 400, 400, 600)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Setup& s = TheSetup();
    if (!s.dir.empty()) std::system(("rm -rf " + s.dir).c_str());
    return 0;
}
