// Benchmark (not a test): `ktscan serve --simulate` (the test build on the driver's virtual
// clock, the virtual scanner in the same process) streaming a whole 600-dpi colour page
// (5104 x 7016) to a client that reads it at a modest pace, while another client asks for the
// scanner's status over and over: the server's peak resident memory, and how long the status
// takes while the page streams. And on real time (the tool as installed, the virtual scanner
// on real time): how long a DELETE of a job in mid-page takes to stop the scan.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"

namespace {

using kt::bench::Bound;
using kt::bench::RecordFigure;
using Clock = std::chrono::steady_clock;

const std::string kTool = KTSCAN_VIRTUAL_CLOCK_BIN;
const std::string kRealTimeTool = KTSCAN_BIN;
constexpr double kCancelSeconds = 1;  // DELETE in mid-page until the job is cancelled
constexpr double kPeakMiB = 24;       // the server while a 600-dpi colour page streams
constexpr double kStatusMaxMs = 50;   // ScannerStatus while the page streams

// A port of 0 means no address was found in the log, which is how the benchmarks see a failed
// start. The directory belongs to this struct's user until Stop removes it.
struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
};

// Forks the tool and learns its port from the address it logs, since listening on port 0 leaves
// the choice to the kernel. Returns with port 0 after 600 looks 100 ms apart, about a minute; the
// caller must still call Stop then, to end the child and remove the directory.
Server Start(const std::string& tool = kTool) {
    Server s;
    char pattern[] = "/tmp/ktscan-serve-bench-XXXXXX";
    s.dir = mkdtemp(pattern);
    const std::string log = s.dir + "/log";
    s.pid = fork();
    if (s.pid == 0) {
        setenv("TMPDIR", s.dir.c_str(), 1);
        setenv("XDG_STATE_HOME", s.dir.c_str(), 1);
        // The log is the only channel back to the parent. _exit ends a failed child without
        // running the exit handlers or flushing the stdio buffers it inherited from the benchmark.
        if (!freopen(log.c_str(), "w", stderr)) _exit(127);
        execl(tool.c_str(), tool.c_str(), "serve", "--simulate", "--listen", "127.0.0.1:0",
              "--no-mdns", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The path after the digits is part of the match, so an address caught half written, such as
    // one ending in ":40", is not taken for port 40; the next look reads the whole log again.
    const std::regex url(R"(http://127\.0\.0\.1:(\d+)/eSCL)");
    for (int i = 0; i < 600 && s.port == 0; ++i) {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::smatch m;
        if (std::regex_search(text, m, url))
            s.port = std::stoi(m[1]);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
}

void Stop(Server& s) {
    // Without this test a failed fork would pass -1 to kill, which signals every process the user
    // may signal. Waiting before the removal keeps the server from writing into a directory that
    // is being deleted.
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        waitpid(s.pid, nullptr, 0);
    }
    std::system(("rm -rf " + s.dir).c_str());
}

// The kernel's high-water mark of resident memory, so one reading after the page covers the whole
// run. It must be taken before Stop, while the process lives; otherwise the result is 0. The value
// is in KiB: "VmHWM: 20480 kB" gives 20.
double PeakMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// Reads the page through a plain socket, 16 KiB every 5 ms, so it streams for a while.
size_t ReadSlowly(int port, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection the server has closed into an error return instead of a
    // SIGPIPE that would end the benchmark.
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    size_t total = 0;
    std::vector<char> b(16384);
    std::string tail;
    for (;;) {
        ssize_t n = recv(fd, b.data(), b.size(), 0);
        if (n <= 0) break;
        // Counts all that arrives, so response headers and chunk framing are in the total too.
        total += size_t(n);
        tail.append(b.data(), size_t(n));
        // The last 16 bytes are carried from one read to the next, so an end marker split between
        // two reads is still found.
        if (tail.size() > 16) tail.erase(0, tail.size() - 16);
        // The empty last chunk ends a chunked body. The request does not ask for the connection to
        // be closed, so waiting for recv to return 0 could block after the page is complete.
        if (tail.size() >= 5 && tail.compare(tail.size() - 5, 5, "0\r\n\r\n") == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fd);
    return total;
}

void BM_ServePage(benchmark::State& state, const std::string& mime) {
    // A fresh server for each format: the memory high-water mark never falls, so a shared one
    // would carry the first format's peak into the second's figure.
    Server s = Start();
    if (s.port == 0) {
        state.SkipWithError("the server did not start");
        Stop(s);
        return;
    }
    for (auto _ : state) {
        httplib::Client c("127.0.0.1", s.port);
        auto r = c.Post("/eSCL/ScanJobs",
                        "<ScanSettings><ColorMode>RGB24</ColorMode><XResolution>600</XResolution>"
                        "<DocumentFormatExt>" +
                            mime + "</DocumentFormatExt></ScanSettings>",
                        "text/xml");
        if (!r || r->status != 201) {
            state.SkipWithError("the job was refused");
            break;
        }
        const std::string loc = r->get_header_value("Location");
        const std::string path = loc.substr(loc.find("/eSCL/")) + "/NextDocument";
        std::atomic<bool> done{false};
        // Needs no lock: only the poller writes it while running, and it is read here only after
        // the join.
        std::vector<double> ms;
        std::thread poller([&] {
            httplib::Client p("127.0.0.1", s.port);
            while (!done) {
                const auto t0 = Clock::now();
                auto st = p.Get("/eSCL/ScannerStatus");
                if (st && st->status == 200)
                    ms.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const auto t0 = Clock::now();
        const size_t bytes = ReadSlowly(s.port, path);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        // Must come before the join, as the poller loops until it sees this flag.
        done = true;
        poller.join();
        std::sort(ms.begin(), ms.end());
        const double peak = PeakMiB(s.pid);
        // With no answer at all, the huge value misses the limit, where a 0 would pass as a
        // perfect result.
        const double max_ms = ms.empty() ? 1e9 : ms.back();
        const double median_ms = ms.empty() ? 1e9 : ms[ms.size() / 2];
        state.counters["page_MB"] = double(bytes) / 1e6;
        state.counters["peak_MiB"] = peak;
        state.counters["status_max_ms"] = max_ms;
        state.counters["status_median_ms"] = median_ms;
        state.counters["status_answers"] = double(ms.size());
        RecordFigure("serve: 600-dpi colour page as " + mime + ", server peak memory", peak, "MiB",
                     Bound::AtMost, kPeakMiB);
        RecordFigure("serve: ScannerStatus while a " + mime + " page streams, slowest", max_ms,
                     "ms", Bound::AtMost, kStatusMaxMs);
    }
    Stop(s);
}

// The job's state in the status ("" when not listed).
std::string JobState(httplib::Client& c, const std::string& job_path) {
    auto r = c.Get("/eSCL/ScannerStatus");
    if (!r) return "";
    // The "<" after the path keeps job 1 from matching job 12.
    const size_t at = r->body.find("<pwg:JobUri>" + job_path + "<");
    if (at == std::string::npos) return "";
    // Searching on from the job's address finds the state that follows it, so the state must come
    // after the address in the job's entry. The 14 below is the length of the opening tag.
    const size_t s = r->body.find("<pwg:JobState>", at);
    const size_t e = r->body.find("</pwg:JobState>", s);
    return s == std::string::npos ? "" : r->body.substr(s + 14, e - s - 14);
}

void BM_CancelMidPage(benchmark::State& state) {
    Server s = Start(kRealTimeTool);
    if (s.port == 0) {
        state.SkipWithError("the server did not start");
        Stop(s);
        return;
    }
    for (auto _ : state) {
        httplib::Client c("127.0.0.1", s.port);
        auto r = c.Post("/eSCL/ScanJobs",
                        "<ScanSettings><ColorMode>RGB24</ColorMode><XResolution>300</XResolution>"
                        "<DocumentFormatExt>image/jpeg</DocumentFormatExt></ScanSettings>",
                        "text/xml");
        if (!r || r->status != 201) {
            state.SkipWithError("the job was refused");
            break;
        }
        const std::string loc = r->get_header_value("Location");
        const std::string job = loc.substr(loc.find("/eSCL/"));
        // Every way out of the loop body from here on has to join this thread, since destroying a
        // running std::thread terminates the process.
        std::thread reader([&] { ReadSlowly(s.port, job + "/NextDocument"); });
        // Mid-page: 5 s into it (a 300-dpi page takes about a minute on real time).
        std::this_thread::sleep_for(std::chrono::seconds(5));
        if (JobState(c, job) != "Processing") {
            state.SkipWithError("the page was not in progress");
            reader.join();
            break;
        }
        // Started before the DELETE, so the request's own round trip counts. The end is seen by
        // polling, which adds up to one 5 ms pause and a status request. A job that never reports
        // Canceled gives about 60 s, far over the limit.
        const auto t0 = Clock::now();
        c.Delete(job);
        while (JobState(c, job) != "Canceled" && Clock::now() - t0 < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        reader.join();
        state.counters["cancel_s"] = seconds;
        RecordFigure("serve: DELETE of a 300-dpi page in mid-page until the scan has stopped",
                     seconds, "s", Bound::AtMost, kCancelSeconds);
    }
    Stop(s);
}

// Manual time reports what SetIterationTime was given, leaving out the server's start and the 5 s
// lead-in. A single iteration records the figure once.
BENCHMARK(BM_CancelMidPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ServePage, jpeg, std::string("image/jpeg"))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ServePage, png, std::string("image/png"))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
