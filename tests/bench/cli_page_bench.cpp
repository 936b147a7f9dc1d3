// Benchmark (not a test): whole-page 600-dpi colour scans (5104 x 7016) of the test chart
// through the ktscan command line on real time, each started with the carriage at home.
//
//  - against the ktscan-sim daemon, to PNM, PNG, JPEG and PDF (the streaming encoders' peak
//    memory): the tool's wall time, its CPU time
//    (user + system: the driver's cost to the host, with the encoder), its peak resident
//    memory, and the carriage holds the daemon's chip buffer caused before the page's last line;
//  - with the embedded virtual scanner at every resolution, and with a 600-dpi --document page:
//    the tool's peak resident memory, the virtual scanner included.
//
//  - a new process on a warm scanner: the time to the first line of a short strip; --preview
//    against the 75-dpi page and that start; the calibration of a setting with an empty cache
//    against the carriage time it needs.
//
// A whole page takes about two minutes at 600 dpi. The settings are calibrated by short scans
// before the timed ones, so none of them carries a calibration.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"

namespace {

using kt::bench::Bound;
using kt::bench::RecordFigure;

const std::string kTool = KTSCAN_BIN;
const std::string kDaemon = KTSCAN_SIM_BIN;

// Targets.
constexpr double kPageCpuSeconds = 2.5;     // the driver's host CPU for a real-time page
constexpr double kPageWallSeconds = 118.8;  // the page before this change (the carriage)
constexpr double kDaemonPeakMiB = 8;        // the tool with the daemon
constexpr double kEncoderPeakMiB = 40;      // the tool writing JPEG or PDF
constexpr double kEmbeddedPeakMiB = 16;     // the tool with the embedded virtual scanner
constexpr double kWarmStartSeconds = 1.5;   // a new process on a warm scanner, to its first line

struct Outcome {
    int status = -1;
    double seconds = 0;
    double cpu_seconds = 0;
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

// Runs the tool to the end: its wall time, its own CPU time and peak resident memory.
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
    o.cpu_seconds =
        u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
    o.peak_mib = u.ru_maxrss / 1024.0;  // KiB on Linux
    return o;
}

// One command on the daemon's control socket; its answer ("" on failure).
std::string Control(const std::string& path, const std::string& command) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string line = command + "\n";
        if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
            char buf[512];
            ssize_t n;
            while (answer.find('\n') == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0)
                answer.append(buf, size_t(n));
        }
    }
    close(fd);
    return answer.substr(0, answer.find('\n'));
}

// The daemon, its control socket and the scratch directory.
struct Setup {
    std::string dir, socket, control, error;
    pid_t daemon = -1;
    Setup() {
        char pattern[] = "/tmp/ktscan-cli-bench-XXXXXX";
        if (!mkdtemp(pattern)) {
            error = "cannot create a scratch directory";
            return;
        }
        dir = pattern;
        socket = dir + "/scanner.sock";
        control = dir + "/control.sock";
        daemon = Spawn(kDaemon, {"--socket", socket, "--control", control}, "");
        for (int i = 0; i < 200 && access(control.c_str(), F_OK) != 0; ++i) usleep(50000);
        if (access(control.c_str(), F_OK) != 0) {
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
    // Waits until the daemon's carriage has stopped near home (the last scan sends it back
    // without waiting for it), so the next scan's time holds no return trip.
    void AwaitCarriageHome() const {
        long last = -1;
        for (int i = 0; i < 600; ++i) {
            const std::string a = Control(control, "position");
            const long pos = a.rfind("ok ", 0) == 0 ? std::atol(a.c_str() + 3) : -1;
            if (pos >= 0 && pos < 400 && pos == last) return;
            last = pos;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

std::map<std::string, double> g_seconds;
double g_warm_start_seconds = 0;  // BM_WarmStart's, for BM_Preview

void BM_DaemonPage(benchmark::State& state, const std::string& format) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::string out = s.dir + "/page." + format;
    Outcome o;
    for (auto _ : state) {
        s.AwaitCarriageHome();
        o = RunTool({"scan", "-d", s.socket, "--mode", "color", "--resolution", "600", "-o", out},
                    s.dir);
        state.SetIterationTime(o.seconds);
    }
    if (o.status != 0) {
        state.SkipWithError(("ktscan exited with status " + std::to_string(o.status)).c_str());
        return;
    }
    // The page is 7016 lines of 3 x 5106 bytes; a hold after them (the far-end tail) is none
    // of the page's.
    constexpr double kPageBytes = 7016.0 * 3 * 5106;
    const std::string holds = Control(s.control, "holds");  // "ok COUNT FIRST|none"
    long count = -1;
    double first = 0;
    char firstText[32] = "";
    if (std::sscanf(holds.c_str(), "ok %ld %31s", &count, firstText) == 2)
        first = std::strcmp(firstText, "none") == 0 ? 1e18 : std::atof(firstText);
    const double pageHolds = count < 0 ? 1e9 : (count > 0 && first < kPageBytes ? count : 0);
    struct stat st {};
    stat(out.c_str(), &st);
    unlink(out.c_str());
    g_seconds[format] = o.seconds;
    state.counters["cpu_s"] = o.cpu_seconds;
    state.counters["peak_MiB"] = o.peak_mib;
    state.counters["holds"] = pageHolds;
    state.counters["file_MiB"] = static_cast<double>(st.st_size) / (1024.0 * 1024.0);
    const std::string what = "real-time 600-dpi colour page to " + format + " (daemon), ";
    // The driver's cost shows in the PNM run (writing PNM costs next to nothing); a PNG run adds
    // the encoder's compression, reported beside it as cpu_s.
    if (format == "pnm")
        RecordFigure(what + "host CPU", o.cpu_seconds, "s", Bound::AtMost, kPageCpuSeconds);
    RecordFigure(what + "wall", o.seconds, "s", Bound::AtMost, kPageWallSeconds);
    RecordFigure(what + "carriage holds", pageHolds, "", Bound::AtMost, 0);
    // JPEG and PDF encoders keep their own working buffers; their bound is the command line's
    // 40 MiB, the driver's own small bound is for the plain formats.
    const bool encoder = format == "jpg" || format == "pdf";
    RecordFigure(what + "tool peak memory", o.peak_mib, "MiB", Bound::AtMost,
                 encoder ? kEncoderPeakMiB : kDaemonPeakMiB);
}

// Runs the tool with -p, its standard error read as it comes: the wall time, and the time from
// the start to the first progress line of the page ("Scanning: 0%", printed once StartScan has
// returned with data flowing); both 0 on failure.
struct TimedRun {
    int status = -1;
    double seconds = 0, to_page = 0;
};
TimedRun RunToolTimed(const std::vector<std::string>& args, const std::string& tmpdir) {
    TimedRun t;
    int err[2];
    if (pipe(err) != 0) return t;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("TMPDIR", tmpdir.c_str(), 1);
        dup2(err[1], 2);
        close(err[0]);
        close(err[1]);
        std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kTool.c_str(), argv.data());
        _exit(127);
    }
    close(err[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) {
        text.append(buf, size_t(n));
        if (t.to_page == 0 && text.find("Scanning: 0%") != std::string::npos)
            t.to_page =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    close(err[0]);
    int raw = 0;
    if (pid < 0 || waitpid(pid, &raw, 0) != pid) return t;
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return t;
}

// A new `ktscan scan` on a scanner an earlier process initialised, with the setting in the
// cache: a 300-dpi colour strip of 0.5 mm, timed from the start to its first progress line
// ("Scanning: 0%", once StartScan has returned with data flowing); the whole run is a counter. The
// scanner's state outlives the process that initialised it, so the new process skips the power-up;
// before, every process ran it (5.9 s to the first line).
void BM_WarmStart(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::vector<std::string> args = {"scan",  "-d",           s.socket, "--mode",
                                           "color", "--resolution", "300",    "-y",
                                           "0.5",   "-p",           "-o",     s.dir + "/strip.pnm"};
    TimedRun t = RunToolTimed(args, s.dir);  // calibrates the setting
    for (auto _ : state) {
        s.AwaitCarriageHome();
        t = RunToolTimed(args, s.dir);
        state.SetIterationTime(t.to_page);
    }
    unlink((s.dir + "/strip.pnm").c_str());
    if (t.status != 0 || t.to_page == 0) {
        state.SkipWithError(("ktscan exited with status " + std::to_string(t.status)).c_str());
        return;
    }
    g_warm_start_seconds = t.to_page;
    state.counters["wall_s"] = t.seconds;
    RecordFigure("warm scanner, new process: 300-dpi colour (daemon), to the first line", t.to_page,
                 "s", Bound::AtMost, kWarmStartSeconds);
}

// The daemon's mechanics time so far in seconds (the carriage moving or capturing); -1 on failure.
double MechanicsSeconds(const Setup& s) {
    const std::string a = Control(s.control, "mechanics");
    return a.rfind("ok ", 0) == 0 ? std::atof(a.c_str() + 3) / 1e6 : -1;
}

// The calibration of one setting with an empty cache against the scanner's own mechanics for
// it: a 300-dpi gray strip started once with a cache that lacks the setting and once with it.
// The difference of the two times to the first line is the calibration's cost; the difference
// of the daemon's mechanics time over the two runs (each to the carriage's return) is the
// carriage time the calibration needs. The ratio is the figure (9.5-10.7 s to the first line
// with an empty cache before; then 1.67 times, 2.79 s against 1.67 s, while every stop waited
// 10 ms blindly and every read of image data 10 ms first, even from a chip held at its buffer
// limit). What remains above the carriage time is mostly the fixed settling waits of a chip
// that says nothing about what they wait for: 50 ms before each gray exposure capture, the
// homing's 50 + 20 + 50 + 50 ms, the status settling of the return home, some 0.6 s in all.
void BM_ColdCalibration(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::string cache_dir = s.dir + "/cold-cache";
    mkdir(cache_dir.c_str(), 0700);
    const std::vector<std::string> args = {"scan", "-d",           s.socket, "--mode",
                                           "gray", "--resolution", "300",    "-y",
                                           "0.5",  "-p",           "-o",     s.dir + "/gray.pnm"};
    TimedRun cold, warm;
    double carriage = 0;
    for (auto _ : state) {
        s.AwaitCarriageHome();
        const double m0 = MechanicsSeconds(s);
        cold = RunToolTimed(args, cache_dir);
        s.AwaitCarriageHome();
        const double m1 = MechanicsSeconds(s);
        warm = RunToolTimed(args, cache_dir);
        s.AwaitCarriageHome();
        const double m2 = MechanicsSeconds(s);
        carriage = (m1 - m0) - (m2 - m1);
        state.SetIterationTime(cold.to_page);
    }
    unlink((s.dir + "/gray.pnm").c_str());
    if (cold.status != 0 || warm.status != 0 || cold.to_page == 0 || warm.to_page == 0 ||
        carriage <= 0) {
        state.SkipWithError("the cold or the warm start did not run");
        return;
    }
    const double calibration = cold.to_page - warm.to_page;
    state.counters["calibration_s"] = calibration;
    state.counters["carriage_s"] = carriage;
    state.counters["cold_first_line_s"] = cold.to_page;
    RecordFigure("cold cache: calibration of one setting (300-dpi gray), against its carriage time",
                 calibration / carriage, "x", Bound::AtMost, 1.0);
}

// --preview (the whole glass at 75 dpi) on a warm scanner with the setting cached, against the
// mechanics' page time at 75 dpi plus the warm start: the page's time is measured in the same
// run, from its first progress line to the tool's end (the carriage's own pace while the chip
// is never held), the warm start by BM_WarmStart. Before the scanner's state outlived its
// process: 23.0 s against a 16.0 s page.
void BM_Preview(benchmark::State& state) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::vector<std::string> args = {
        "scan", "-d", s.socket, "--preview", "-p", "-o", s.dir + "/preview.pnm"};
    TimedRun t = RunToolTimed(args, s.dir);  // calibrates the setting
    for (auto _ : state) {
        s.AwaitCarriageHome();
        t = RunToolTimed(args, s.dir);
        state.SetIterationTime(t.seconds);
    }
    unlink((s.dir + "/preview.pnm").c_str());
    if (t.status != 0 || t.to_page == 0 || g_warm_start_seconds == 0) {
        state.SkipWithError("the preview or the warm start did not run");
        return;
    }
    const double floor = (t.seconds - t.to_page) + g_warm_start_seconds;
    state.counters["page_s"] = t.seconds - t.to_page;
    state.counters["floor_s"] = floor;
    RecordFigure("--preview (daemon), wall against the 75-dpi page and the warm start",
                 t.seconds / floor, "x", Bound::AtMost, 1.1);
}

// A 600-dpi document of a whole page, written once: colour waves, enough to be no blank page.
std::string DocumentPage(const std::string& dir) {
    const std::string path = dir + "/document.ppm";
    if (access(path.c_str(), F_OK) == 0) return path;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return "";
    std::fprintf(f, "P6\n5104 7016\n255\n");
    std::vector<uint8_t> row(5104 * 3);
    for (int y = 0; y < 7016; ++y) {
        for (int x = 0; x < 5104; ++x) {
            row[3 * x] = static_cast<uint8_t>((x + y) & 0xFF);
            row[3 * x + 1] = static_cast<uint8_t>((x * 3) >> 4);
            row[3 * x + 2] = static_cast<uint8_t>(y >> 5);
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
    return std::fclose(f) == 0 ? path : "";
}

void BM_EmbeddedPage(benchmark::State& state, int dpi, bool document) {
    Setup& s = TheSetup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    std::vector<std::string> args = {"scan",  "--simulate",           "--mode",
                                     "color", "--resolution",         std::to_string(dpi),
                                     "-o",    s.dir + "/embedded.pnm"};
    if (document) {
        const std::string doc = DocumentPage(s.dir);
        if (doc.empty()) {
            state.SkipWithError("cannot write the document page");
            return;
        }
        args.insert(args.end(), {"--document", doc});
    }
    Outcome o;
    for (auto _ : state) {
        o = RunTool(args, s.dir);
        state.SetIterationTime(o.seconds);
    }
    unlink((s.dir + "/embedded.pnm").c_str());
    if (o.status != 0) {
        state.SkipWithError(("ktscan exited with status " + std::to_string(o.status)).c_str());
        return;
    }
    state.counters["cpu_s"] = o.cpu_seconds;
    state.counters["peak_MiB"] = o.peak_mib;
    RecordFigure("embedded scanner, " + std::to_string(dpi) + "-dpi colour page" +
                     (document ? " of a --document" : "") + ", tool peak memory",
                 o.peak_mib, "MiB", Bound::AtMost, kEmbeddedPeakMiB);
}

BENCHMARK(BM_WarmStart)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Preview)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ColdCalibration)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_DaemonPage, pnm, std::string("pnm"))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_DaemonPage, png, std::string("png"))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_DaemonPage, jpeg, std::string("jpg"))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_DaemonPage, pdf, std::string("pdf"))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_EmbeddedPage, 75, 75, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_EmbeddedPage, 150, 150, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_EmbeddedPage, 300, 300, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_EmbeddedPage, 600, 600, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_EmbeddedPage, 600_document, 600, true)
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
        std::printf(
            "PNG against PNM, each from the carriage at home: %.1f s against %.1f s (%.2f times)\n",
            g_seconds["png"], g_seconds["pnm"], g_seconds["png"] / g_seconds["pnm"]);
    return 0;
}
