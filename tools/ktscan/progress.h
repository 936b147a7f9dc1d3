// Progress of a scan on standard error: a bar redrawn per line on a terminal, whole
// percentages on their own lines otherwise (for logs and pipes), each with an estimate of the
// time left; and, before the page, what the scanner is doing while it gets ready.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ktscan_cli {

// Seconds on a steady clock (tests pass their own).
using SecondsClock = std::function<double()>;
double SteadySeconds();

class Progress {
  public:
    // `enabled` false: prints nothing. `terminal`: draw a bar; otherwise percentages.
    Progress(bool enabled, bool terminal, FILE* out = stderr, SecondsClock clock = SteadySeconds);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Start(const std::string& label, uint32_t total);
    void Update(uint32_t done);
    // Ends the bar's line (done or abandoned).
    void End();

  private:
    bool enabled_;
    bool terminal_;
    FILE* out_;
    SecondsClock clock_;
    std::string label_;
    uint32_t total_ = 0;
    int last_shown_ = -1;
    bool open_ = false;
    double started_ = 0;  // when the first line came
};

// " about N s left" once a line has come and a second has passed: the page's rate so far
// applied to the lines still to come; empty before.
std::string TimeLeft(double elapsed, uint32_t done, uint32_t total);

// Words for a phase GetStartupPhase reports ("" for none).
const char* StartupPhaseText(uint8_t phase);

// What the scanner is doing while a start-up call runs (opening, InitializeScanner, StartScan),
// with the seconds since the command started: shown at once and looked at every 100 ms on a
// thread of its own, redrawn in place on a terminal, a line per change otherwise. `step` names
// what the tool itself does until the driver names a phase.
class StartupReport {
  public:
    StartupReport(bool enabled, bool terminal, const std::string& step, FILE* out = stderr);
    ~StartupReport();  // ends the report
    StartupReport(const StartupReport&) = delete;
    StartupReport& operator=(const StartupReport&) = delete;

  private:
    void Show(bool final);
    void Run();
    bool terminal_;
    FILE* out_;
    std::string step_;
    std::string last_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// Seconds since this command started (the first call of this function, made at its start).
double CommandSeconds();

// Whether `f` is a terminal.
bool IsTerminal(FILE* f);

}  // namespace ktscan_cli
