// Benchmark (not a test): a whole-page 600-dpi colour scan (5104 x 7016) of the test chart
// through the ktscan command line, to PNM, PNG, JPEG and PDF, against the ktscan-sim daemon on real
// time (so the daemon's page and model are not counted in the tool's memory). Reports, per
// format, the tool's wall time and peak resident memory (the target: under 40 MiB), and the
// PNG time against the PNM time. At real time a whole page takes minutes per format.
//
// Run by hand: build/bin/bench_cli_page. The setting is calibrated once by a one-line scan
// before the timed scans, so neither of them carries the calibration.
#include <benchmark/benchmark.h>
#include <signal.h>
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

namespace {

const std::string kTool = KTSCAN_BIN;
const std::string kDaemon = KTSCAN_SIM_BIN;

struct Outcome {
    int status = -1;
    double seconds = 0;
    double peak_mib = 0;
};

pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& tmpdir) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!tmpdir.empty()) setenv("TMPDIR", tmpdir.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Runs the tool to the end; its wall time and its own peak resident memory.
Outcome RunTool(const std::vector<std::string>& args, const std::string& tmpdir) {
    Outcome o;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = Spawn(kTool, args, tmpdir);
    if (pid < 0) return o;
    int raw = 0;
    rusage u{};
    if (wait4(pid, &raw, 0, &u) != pid) return o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    o.peak_mib = u.ru_maxrss / 1024.0;  // KiB on Linux
    return o;
}

// The daemon and the scratch directory, shared by both formats.
struct Setup {
    std::string dir, socket, error;
    pid_t daemon = -1;
    Setup() {
        char pattern[] = "/tmp/ktscan-cli-bench-XXXXXX";
        if (!mkdtemp(pattern)) {
            error = "cannot create a scratch directory";
            return;
        }
        dir = pattern;
        socket = dir + "/scanner.sock";
        daemon = Spawn(kDaemon, {"--socket", socket}, "");
        for (int i = 0; i < 200 && access(socket.c_str(), F_OK) != 0; ++i) usleep(50000);
        if (access(socket.c_str(), F_OK) != 0) {
            error = "the ktscan-sim daemon did not start";
            return;
        }
        // Calibrates 600-dpi colour before the timed scans.
        Outcome o = RunTool({"scan", "-d", socket, "--mode", "color", "--resolution", "600", "-y",
                             "0.05", "-o", dir + "/warmup.pnm"},
                            dir);
        if (o.status != 0)
            error = "the calibrating scan failed with status " + std::to_string(o.status);
    }
    ~Setup() {
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            waitpid(daemon, nullptr, 0);
        }
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", dir.c_str());
        }
    }
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

std::map<std::string, double> g_seconds;

void BM_WholePageColour600(benchmark::State& state, const std::string& format) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::string out = s.dir + "/page." + format;
    Outcome o;
    for (auto _ : state) {
        o = RunTool({"scan", "-d", s.socket, "--mode", "color", "--resolution", "600", "-o", out},
                    s.dir);
        state.SetIterationTime(o.seconds);
    }
    if (o.status != 0) {
        state.SkipWithError(("ktscan exited with status " + std::to_string(o.status)).c_str());
        return;
    }
    struct stat st {};
    stat(out.c_str(), &st);
    unlink(out.c_str());
    g_seconds[format] = o.seconds;
    state.counters["peak_MiB"] = o.peak_mib;
    state.counters["under_40MiB"] = o.peak_mib < 40 ? 1 : 0;
    state.counters["file_MiB"] = static_cast<double>(st.st_size) / (1024.0 * 1024.0);
}

BENCHMARK_CAPTURE(BM_WholePageColour600, pnm, std::string("pnm"))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WholePageColour600, png, std::string("png"))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WholePageColour600, jpeg, std::string("jpg"))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WholePageColour600, pdf, std::string("pdf"))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_seconds.count("png") && g_seconds.count("pnm") && g_seconds["pnm"] > 0)
        std::printf("PNG against PNM: %.1f s against %.1f s (%.2f times)\n", g_seconds["png"],
                    g_seconds["pnm"], g_seconds["png"] / g_seconds["pnm"]);
    return 0;
}
