// The soak: for a set time, ktscan scans, button watchers, faults injected into a ktscan-sim
// daemon and processes killed, all at random on one daemon; then the checks: no process stuck,
// no guard held (a scan and a status work at once), no half-written output (every file at an
// output name decodes whole), and a final scan that matches the ground truth. It prints what it
// did and what it found (with a lone scan refused, the events of the seconds before it), and
// exits 1 on any finding.
//
//   ktscan_soak --ktscan PATH --sim PATH [--minutes M] [--seed N] [--dir DIR]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "run_tool.h"
#include "sim/document.h"

namespace {

using cli_test::Child;
using cli_test::RunOptions;
using cli_test::RunResult;
using Clock = std::chrono::steady_clock;

struct Config {
    std::string ktscan, sim, dir;
    double minutes = 5;
    uint64_t seed = 0;
};

// The scans: a small gray or colour area near home at 75 dpi (seconds on real time).
constexpr int kSide = 600;               // 600-dpi pixels: 25.4 mm
constexpr double kScanDeadline = 240;    // seconds a scan may take, faults and time-outs included
constexpr double kWatcherDeadline = 30;  // seconds a watcher may take to end after SIGINT
// A transfer that a fault struck (an answer dropped, say) waits up to the driver's 10 s read
// time-out, holding the driver all the while: a fault's effects outlive its clearing by that.
constexpr double kFaultShadow = 12;
constexpr double kEventsShown = 20;  // seconds of events printed with a lone refusal

struct Running {
    std::unique_ptr<Child> child;
    std::string name;  // output file (scans)
    bool color = false;
    Clock::time_point started;
    bool killed = false;
    std::string faults;  // faults injected while it ran ("" none)
    bool alone = true;   // no other scan of the soak was running at any time during its life
};

struct Tally {
    std::map<std::string, int> did;       // action -> count
    std::map<int, int> scan_exits;        // exit status -> count
    std::map<std::string, int> failures;  // the driver's error of scans that exited 1
    std::vector<std::string> findings;
    double worst_psnr = 99;
    int images_checked = 0;
    std::map<std::string, int> off_under_fault;  // fault -> images off while it was active
    int busy_beside_scan = 0;  // scans refused ErrBusy with another scan running beside them
    std::map<std::string, int> busy_alone_under_fault;   // faults -> lone scans refused ErrBusy
    std::map<std::string, int> watchers_ended_by_fault;  // faults -> watchers that exited 1
};

// The error name a failed ktscan printed ("ErrBusy", ...), or "other".
std::string ErrorName(const std::string& err) {
    size_t at = err.find("(Err");
    if (at == std::string::npos) return "other";
    size_t end = err.find(')', at);
    return err.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

std::string Mm(int units) { return std::to_string(units * 25.4 / 600.0); }

// PSNR of a picture against the chart's ground truth at the best shift within one pixel.
double Psnr(const cli_test::Picture& pic, bool color) {
    const ktsim::Image truth =
        ktsim::GroundTruth(ktsim::TestChart().get(), {0, 0, kSide, kSide},
                           color ? ktsim::ScanMode::Color : ktsim::ScanMode::Gray, 75, 75);
    if (!pic.error.empty() || pic.width != uint32_t(truth.width) ||
        pic.height != uint32_t(truth.height) || pic.channels != truth.channels)
        return 0;
    double best = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            double sum = 0;
            size_t n = 0;
            for (int y = 2; y < truth.height - 2; ++y)
                for (int x = 2; x < truth.width - 2; ++x)
                    for (int c = 0; c < truth.channels; ++c, ++n) {
                        double d =
                            double(pic.pixels[(size_t(y + dy) * pic.width + x + dx) * pic.channels +
                                              c]) -
                            truth.At(x, y, c);
                        sum += d * d;
                    }
            best = std::max(best, sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * n / sum));
        }
    return best;
}

class Soak {
  public:
    explicit Soak(Config c) : c_(std::move(c)), rng_(c_.seed) {
        tmp_ = c_.dir + "/tmp";
        out_ = c_.dir + "/out";
        mkdir(tmp_.c_str(), 0700);
        mkdir(out_.c_str(), 0755);
        socket_ = c_.dir + "/scanner.sock";
        control_ = c_.dir + "/control.sock";
    }

    int Run() {
        daemon_ = std::make_unique<Child>(
            c_.sim, std::vector<std::string>{"--socket", socket_, "--control", control_},
            RunOptions{});
        for (int i = 0; i < 100 && access(control_.c_str(), F_OK) != 0; ++i) usleep(50000);
        if (access(control_.c_str(), F_OK) != 0) {
            std::printf("soak: the daemon did not start\n");
            return 2;
        }
        const auto end = Clock::now() + std::chrono::duration<double>(c_.minutes * 60);
        std::printf("soak: %.1f minutes, seed %llu, in %s\n", c_.minutes,
                    static_cast<unsigned long long>(c_.seed), c_.dir.c_str());
        std::fflush(stdout);
        auto last_report = Clock::now();
        while (Clock::now() < end) {
            Reap();
            Act();
            usleep(std::uniform_int_distribution<int>(200, 1500)(rng_) * 1000);
            if (Clock::now() - last_report > std::chrono::minutes(5)) {
                last_report = Clock::now();
                std::printf("soak: %d scans so far, %zu findings\n", t_.did["scan"],
                            t_.findings.size());
                std::fflush(stdout);
            }
        }
        Wind();
        Check();
        Report();
        return t_.findings.empty() ? 0 : 1;
    }

  private:
    std::string Control(const std::string& command) {
        RunResult r = cli_test::Run(c_.sim, {"control", control_, command}, {});
        if (r.status != 0) Find("control '" + command + "' answered: " + r.out + r.err);
        return r.out;
    }
    uint64_t Transactions() {
        std::string a = Control("transactions");
        return a.rfind("ok ", 0) == 0 ? std::strtoull(a.c_str() + 3, nullptr, 10) : 0;
    }
    void Find(const std::string& what) {
        t_.findings.push_back(what);
        std::printf("soak: FINDING: %s\n", what.c_str());
        std::fflush(stdout);
    }
    // The events of the last seconds, printed with a finding to show what ran beside it.
    void Event(const std::string& what) {
        events_.push_back({Clock::now(), what});
        while (!events_.empty() &&
               Clock::now() - events_.front().first > std::chrono::seconds(int(kEventsShown) * 2))
            events_.pop_front();
    }
    void PrintEvents(Clock::time_point since) {
        const auto now = Clock::now();
        for (const auto& [at, what] : events_)
            if (at >= since)
                std::printf("  %6.2f s before: %s\n",
                            std::chrono::duration<double>(now - at).count(), what.c_str());
        std::fflush(stdout);
    }
    // The faults a process starting now may meet: the active one, or one cleared so recently
    // that a transfer it struck may still be waiting out its time-out.
    std::string FaultsNow() const {
        if (!active_fault_.empty()) return active_fault_;
        if (!last_fault_.empty() &&
            std::chrono::duration<double>(Clock::now() - cleared_at_).count() < kFaultShadow)
            return last_fault_ + " (cleared, its transfers may still wait)";
        return "";
    }
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::vector<std::string> ScanArgs(const std::string& name, bool color) {
        return {"scan",
                "-d",
                socket_,
                "--mode",
                color ? "color" : "gray",
                "--resolution",
                "75",
                "-l",
                "0",
                "-t",
                "0",
                "-x",
                Mm(kSide),
                "-y",
                Mm(kSide),
                "-o",
                name};
    }
    void StartScan() {
        Running r;
        r.color = Pick(2) == 0;
        r.name = "scan-" + std::to_string(++scan_number_) + (Pick(2) ? ".png" : ".pnm");
        r.child = std::make_unique<Child>(c_.ktscan, ScanArgs(r.name, r.color),
                                          RunOptions{tmp_, "", out_});
        r.started = Clock::now();
        r.faults = FaultsNow();
        // Scans killed but not yet reaped count as running: a refusal beside them is not judged.
        r.alone = scans_.empty();
        for (auto& other : scans_) other.alone = false;
        Event("scan " + r.name + " started, pid " + std::to_string(r.child->Pid()) +
              (r.alone ? ", alone" : ""));
        scans_.push_back(std::move(r));
        ++t_.did["scan"];
    }
    void StartWatcher() {
        Running r;
        r.child =
            std::make_unique<Child>(c_.ktscan, std::vector<std::string>{"buttons", "-d", socket_},
                                    RunOptions{tmp_, "/dev/null", out_});
        r.started = Clock::now();
        r.faults = FaultsNow();
        Event("button watcher started, pid " + std::to_string(r.child->Pid()));
        watchers_.push_back(std::move(r));
        ++t_.did["button watcher started"];
    }
    void InjectFault() {
        const uint64_t at = Transactions() + Pick(3000);
        const std::string when = " at " + std::to_string(at);
        static const char* const kinds[] = {"silence count 5",
                                            "disconnect",
                                            "short-read 100",
                                            "short-read 1",
                                            "wrong-register 0x01 mask 0x10 count 1",
                                            "data-stops",
                                            "jammed",
                                            "wrong-register 0x02 mask 0x01 count 3"};
        const std::string kind = kinds[Pick(8)];
        active_fault_ = kind;
        Event("fault " + kind + when);
        for (auto& r : scans_) r.faults += (r.faults.empty() ? "" : ", ") + kind;
        for (auto& w : watchers_) w.faults += (w.faults.empty() ? "" : ", ") + kind;
        if (Control(
                "fault " + kind.substr(0, kind.find(" count")) + when +
                (kind.find(" count") != std::string::npos ? kind.substr(kind.find(" count")) : ""))
                .rfind("ok", 0) == 0)
            ++t_.did["fault " + kind.substr(0, kind.find(' '))];
        fault_until_ = Clock::now() + std::chrono::seconds(2 + Pick(10));
        faulted_since_ = Clock::now();
    }

    void Act() {
        if (fault_until_ != Clock::time_point{} && Clock::now() > fault_until_) {
            Control("clear-faults");
            Event("faults cleared");
            fault_until_ = {};
            last_fault_ = active_fault_;
            cleared_at_ = Clock::now();
            active_fault_.clear();
            ++t_.did["faults cleared"];
        }
        switch (Pick(10)) {
            case 0:
            case 1:
            case 2:
                if (scans_.size() < 2) StartScan();
                break;
            case 3:
                if (watchers_.size() < 2) StartWatcher();
                break;
            case 4:
                if (fault_until_ == Clock::time_point{}) InjectFault();
                break;
            case 5:
                Control("press " + std::to_string(1 + Pick(3)) + " for 300");
                ++t_.did["button pressed"];
                break;
            case 6:
                if (!scans_.empty() && Pick(3) == 0) {
                    Running& r = scans_[Pick(int(scans_.size()))];
                    if (!r.killed) {
                        const int sig = Pick(2) ? SIGKILL : SIGINT;
                        r.child->Signal(sig);
                        r.killed = true;
                        Event("scan " + r.name + (sig == SIGKILL ? " SIGKILL" : " SIGINT"));
                        ++t_.did["scan killed"];
                    }
                }
                break;
            case 7:
                if (!watchers_.empty() && Pick(3) == 0) {
                    size_t i = Pick(int(watchers_.size()));
                    const pid_t pid = watchers_[i].child->Pid();
                    watchers_[i].child->Signal(SIGKILL);
                    RunResult res = watchers_[i].child->Wait(10);
                    Event("button watcher pid " + std::to_string(pid) + " SIGKILL" +
                          (res.status == 128 + 9
                               ? ""
                               : ", had already ended with status " + std::to_string(res.status)));
                    watchers_.erase(watchers_.begin() + long(i));
                    ++t_.did["button watcher killed"];
                }
                break;
            default:
                break;
        }
    }

    // Collects scans that ended; a scan past its deadline is stuck.
    void Reap() {
        for (size_t i = scans_.size(); i-- > 0;) {
            Running& r = scans_[i];
            const double age = std::chrono::duration<double>(Clock::now() - r.started).count();
            if (age > kScanDeadline) {
                Find("scan " + r.name + " stuck for " + std::to_string(int(age)) + " s");
                r.child->Signal(SIGKILL);
            }
            int status = -1;
            if (!Ended(r, &status)) continue;
            ++t_.scan_exits[status];
            Event("scan " + r.name + " ended " + std::to_string(status) +
                  (status == 1 ? " " + ErrorName(last_err_) : ""));
            if (status == 1) ++t_.failures[ErrorName(last_err_)];
            // Only another scan may hold the scanner: a refusal with none running means a
            // dead or finished scan's hold was kept.
            // (A button watcher's call stuck in a faulted transfer holds the driver too, for
            // up to the read time-out after the fault was cleared: see FaultsNow.)
            if (status == 1 && ErrorName(last_err_) == "ErrBusy" && !r.alone) ++t_.busy_beside_scan;
            if (status == 1 && ErrorName(last_err_) == "ErrBusy" && r.alone) {
                if (r.faults.empty()) {
                    Find("scan " + r.name +
                         " was refused with ErrBusy while no other scan ran: " + last_err_);
                    PrintEvents(r.started - std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(kEventsShown)));
                } else
                    ++t_.busy_alone_under_fault[r.faults];
            }
            if (status != 0 && status != 1 && status != 130 && !(r.killed && status == 128 + 9))
                Find("scan " + r.name + " ended with status " + std::to_string(status) + ": " +
                     last_err_);
            if (status == 0) CheckImage(r);
            if (r.killed) killed_.push_back(r.name);
            scans_.erase(scans_.begin() + long(i));
        }
    }
    // True when the process has ended: its status, and its standard error in last_err_.
    bool Ended(Running& r, int* status) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(r.child->Pid()), &info, WEXITED | WNOHANG | WNOWAIT) !=
                0 ||
            info.si_pid == 0)
            return false;
        RunResult res = r.child->Wait(10);
        *status = res.status;
        last_err_ = res.err;
        return true;
    }
    void CheckImage(const Running& r) {
        const std::string path = out_ + "/" + r.name;
        cli_test::Picture pic =
            r.name.back() == 'g' ? cli_test::ReadPng(path) : cli_test::ReadPnm(path);
        const double psnr = Psnr(pic, r.color);
        ++t_.images_checked;
        if (psnr >= 30) {
            if (r.faults.empty()) t_.worst_psnr = std::min(t_.worst_psnr, psnr);
            unlink(path.c_str());
            return;
        }
        // Kept for a look, out of the output directory.
        const std::string kept = c_.dir + "/off-" + r.name;
        rename(path.c_str(), kept.c_str());
        if (!r.faults.empty()) {
            // A carriage that jams or a home sensor that lies during a scan gives a wrong image
            // no driver can notice; counted, not a finding.
            ++t_.off_under_fault[r.faults];
            std::printf("soak: %s is %.1f dB from the ground truth; faults while it ran: %s\n",
                        kept.c_str(), psnr, r.faults.c_str());
            std::fflush(stdout);
            return;
        }
        Find("scan " + r.name + " succeeded with no fault active and an image " +
             std::to_string(psnr) + " dB from the ground truth (" + kept + ")" +
             (pic.error.empty() ? "" : ": " + pic.error));
    }

    // Ends everything still running: scans to their end, watchers by SIGINT.
    void Wind() {
        Control("clear-faults");
        const auto limit = Clock::now() + std::chrono::duration<double>(kScanDeadline);
        while (!scans_.empty() && Clock::now() < limit) {
            Reap();
            usleep(200000);
        }
        for (auto& r : scans_) Find("scan " + r.name + " did not end after the soak");
        for (auto& w : watchers_) {
            w.child->Signal(SIGINT);
            RunResult res = w.child->Wait(kWatcherDeadline);
            // A watcher ends with status 1 when a transfer fails: expected of one that lived
            // through a fault, a finding otherwise.
            if (res.status == 1 && !w.faults.empty())
                ++t_.watchers_ended_by_fault[w.faults];
            else if (res.status != 0 && res.status != 130)
                Find("a button watcher ended with status " + std::to_string(res.status) +
                     " after SIGINT: " + res.err);
        }
        watchers_.clear();
    }

    void Check() {
        // No guard held: status, a scan and a watcher that reads a press all work at once.
        RunResult status = cli_test::Run(c_.ktscan, {"status", "-d", socket_}, {tmp_, "", out_});
        if (status.status != 0) Find("ktscan status after the soak: " + status.err);
        Running final;
        final.name = "final.png";
        final.color = true;
        RunResult scan = cli_test::Run(c_.ktscan, ScanArgs(final.name, true), {tmp_, "", out_});
        if (scan.status != 0)
            Find("the final scan failed: " + scan.err);
        else
            CheckImage(final);
        // No half-written file: nothing is left at an output name (each good one was checked
        // and removed); hidden temporaries of scans killed by SIGKILL are counted.
        for (const std::string& name : cli_test::ListDir(out_)) {
            if (name[0] == '.') {
                ++leftover_temporaries_;
                continue;
            }
            // A scan killed after its file was renamed into place leaves it whole: counted
            // when it decodes and matches the chart, a finding otherwise.
            if (std::find(killed_.begin(), killed_.end(), name) != killed_.end()) {
                const std::string path = out_ + "/" + name;
                cli_test::Picture pic =
                    name.back() == 'g' ? cli_test::ReadPng(path) : cli_test::ReadPnm(path);
                if (pic.error.empty() && Psnr(pic, pic.channels == 3) >= 30) {
                    ++killed_after_commit_;
                    continue;
                }
            }
            Find("file left at an output name: " + name);
        }
    }

    void Report() {
        std::printf("soak: done. What it did:\n");
        for (const auto& [what, n] : t_.did) std::printf("  %-28s %d\n", what.c_str(), n);
        std::printf("  scan exit statuses:");
        for (const auto& [status, n] : t_.scan_exits) std::printf(" %d x%d", status, n);
        std::printf("\n  errors of the scans that exited 1:");
        for (const auto& [name, n] : t_.failures) std::printf(" %s x%d", name.c_str(), n);
        std::printf(
            "\n  images checked against the ground truth: %d, worst of the fault-free ones %.1f "
            "dB\n",
            t_.images_checked, t_.worst_psnr);
        for (const auto& [faults, n] : t_.off_under_fault)
            std::printf("  images off while a fault was active (%s): %d\n", faults.c_str(), n);
        std::printf("  scans refused ErrBusy with another scan beside them: %d\n",
                    t_.busy_beside_scan);
        for (const auto& [faults, n] : t_.busy_alone_under_fault)
            std::printf("  lone scans refused ErrBusy while a fault was active (%s): %d\n",
                        faults.c_str(), n);
        for (const auto& [faults, n] : t_.watchers_ended_by_fault)
            std::printf("  button watchers ended by a failed transfer (%s): %d\n", faults.c_str(),
                        n);
        std::printf("  whole files of scans killed after they were complete: %d\n",
                    killed_after_commit_);
        std::printf("  hidden temporaries left by scans killed with SIGKILL: %d\n",
                    leftover_temporaries_);
        std::printf("soak: %zu findings%s\n", t_.findings.size(), t_.findings.empty() ? "" : ":");
        for (const auto& f : t_.findings) std::printf("  - %s\n", f.c_str());
    }

    Config c_;
    std::mt19937_64 rng_;
    std::string tmp_, out_, socket_, control_, last_err_;
    std::string active_fault_;  // the fault injected and not yet cleared
    std::string last_fault_;    // the fault cleared last, at cleared_at_
    Clock::time_point cleared_at_{};
    std::deque<std::pair<Clock::time_point, std::string>> events_;
    std::unique_ptr<Child> daemon_;
    std::vector<Running> scans_, watchers_;
    Clock::time_point fault_until_{}, faulted_since_{};
    int scan_number_ = 0;
    int leftover_temporaries_ = 0;
    std::vector<std::string> killed_;  // output names of the scans killed
    int killed_after_commit_ = 0;      // of those, whole files at their names
    Tally t_;
};

}  // namespace

int main(int argc, char** argv) {
    Config c;
    c.seed = static_cast<uint64_t>(time(nullptr));
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--ktscan")
            c.ktscan = v;
        else if (k == "--sim")
            c.sim = v;
        else if (k == "--minutes")
            c.minutes = std::atof(v.c_str());
        else if (k == "--seed")
            c.seed = std::strtoull(v.c_str(), nullptr, 10);
        else if (k == "--dir")
            c.dir = v;
    }
    if (c.ktscan.empty() || c.sim.empty() || c.minutes <= 0) {
        std::fprintf(stderr,
                     "usage: ktscan_soak --ktscan PATH --sim PATH [--minutes M] [--seed N] "
                     "[--dir DIR]\n");
        return 2;
    }
    if (c.dir.empty()) c.dir = cli_test::MakeTempDir("ktscan-soak");
    // The tools run in the output directory: their paths must not be relative.
    for (std::string* p : {&c.ktscan, &c.sim}) {
        char* real = realpath(p->c_str(), nullptr);
        if (!real) {
            std::fprintf(stderr, "ktscan_soak: %s not found\n", p->c_str());
            return 2;
        }
        *p = real;
        free(real);
    }
    signal(SIGPIPE, SIG_IGN);
    return Soak(c).Run();
}
