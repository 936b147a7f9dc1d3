/*
 * Shows on a stream how far a command has got, as the share of a page's lines done or as the
 * current startup step. On a terminal both kinds redraw one line in place; elsewhere they print a
 * new line only when the percentage or step changes. Progress draws on its caller's thread, from
 * Start through Update to End. StartupReport polls the phase on a thread of its own, which its
 * destructor stops and joins before ending the line.
 */
#include "progress.h"

#include <unistd.h>

#include <chrono>
#include <cmath>

#include "ktscan/ktscan.h"

namespace ktscan_cli {

namespace {
constexpr int kBarWidth = 40;
constexpr auto kStartupLook = std::chrono::milliseconds(100);
}  // namespace

bool IsTerminal(FILE* f) { return isatty(fileno(f)) == 1; }

double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double CommandSeconds() {
    // Zero is the first call of this function, not the start of the process.
    static const double start = SteadySeconds();
    return SteadySeconds() - start;
}

std::string TimeLeft(double elapsed, uint32_t done, uint32_t total) {
    // Besides the division by zero, this keeps total - done from wrapping below zero, and gives no
    // estimate in the first second.
    if (done == 0 || done >= total || elapsed < 1.0) return "";
    // 200 of 1000 lines in 10 s leave 10 * 800 / 200 = 40 s.
    const double left = elapsed * (total - done) / done;
    char b[48];
    std::snprintf(b, sizeof b, " about %.0f s left", std::ceil(left));
    return b;
}

Progress::Progress(bool enabled, bool terminal, FILE* out, SecondsClock clock)
    : enabled_(enabled), terminal_(terminal), out_(out), clock_(std::move(clock)) {}

Progress::~Progress() { End(); }

void Progress::Start(const std::string& label, uint32_t total) {
    End();
    label_ = label;
    total_ = total;
    // No percentage equals -1, so the Update(0) below always draws when enabled.
    last_shown_ = -1;
    open_ = enabled_;
    started_ = -1;
    Update(0);
}

void Progress::Update(uint32_t done) {
    if (!open_) return;
    const uint32_t total = total_ ? total_ : 1;
    if (done > total) done = total;
    // The estimate counts from the first line: the start before it is no part of the page's rate.
    const double now = clock_();
    if (started_ < 0 && done > 0) started_ = now;
    // The first line only starts the clock, so both counts drop by one: with 101 of 1001 lines
    // done 10 s after the first, 100 lines took 10 s and 900 remain, about 90 s.
    const std::string left =
        started_ < 0 ? "" : TimeLeft(now - started_, done > 0 ? done - 1 : 0, total - 1);
    if (terminal_) {
        // Tenths of a percent: the bar moves with the lines without flooding the terminal.
        const int shown = static_cast<int>(uint64_t{done} * 1000 / total);
        if (shown == last_shown_) return;
        last_shown_ = shown;
        const int filled = static_cast<int>(uint64_t{done} * kBarWidth / total);
        char bar[kBarWidth + 1];
        for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
        bar[kBarWidth] = '\0';
        // Cleared to the end of the line: the estimate's length changes.
        std::fprintf(out_, "\r%s [%s] %5.1f%% (%u/%u lines)%s\033[K", label_.c_str(), bar,
                     shown / 10.0, done, total_, left.c_str());
    } else {
        const int shown = static_cast<int>(uint64_t{done} * 100 / total);
        if (shown == last_shown_) return;
        last_shown_ = shown;
        std::fprintf(out_, "%s: %d%%%s\n", label_.c_str(), shown,
                     left.empty() ? "" : ("," + left).c_str());
    }
    std::fflush(out_);
}

void Progress::End() {
    // Makes a second End harmless, so Start and the destructor can both call it.
    if (!open_) return;
    open_ = false;
    if (terminal_) std::fputc('\n', out_);
    std::fflush(out_);
}

const char* StartupPhaseText(uint8_t phase) {
    switch (phase) {
        case kPhasePoweringUp:
            return "powering up";
        case kPhaseHoming:
            return "homing the carriage";
        case kPhaseWarmingLights:
            return "warming the lights";
        case kPhaseCalibrating:
            return "calibrating for this setting";
        case kPhaseMovingToPage:
            return "moving to the page";
        default:
            return "";
    }
}

StartupReport::StartupReport(bool enabled, bool terminal, const std::string& step, FILE* out)
    : terminal_(terminal), out_(out), step_(step) {
    if (!enabled) return;
    // Drawn before the thread exists, as the last call comes after the join, so two Show calls
    // never overlap.
    Show(false);
    thread_ = std::thread([this] { Run(); });
}

StartupReport::~StartupReport() {
    if (!thread_.joinable()) return;
    {
        // Set under the lock so that the thread cannot miss the wake-up between its check and its
        // wait.
        std::lock_guard<std::mutex> l(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    Show(true);
}

void StartupReport::Show(bool final) {
    uint8_t phase = kPhaseNone;
    GetStartupPhase(&phase);
    const char* text = StartupPhaseText(phase);
    const std::string what = *text ? text : step_;
    if (final) {
        if (terminal_ && !last_.empty()) std::fputc('\n', out_);
        std::fflush(out_);
        return;
    }
    char line[160];
    std::snprintf(line, sizeof line, "Starting: %s (%.1f s)", what.c_str(), CommandSeconds());
    if (terminal_) {
        std::fprintf(out_, "\r%s\033[K", line);
    } else if (what != last_) {
        // Compares the step without the time, which changes on each look.
        std::fprintf(out_, "%s\n", line);
    } else {
        return;
    }
    last_ = what;
    std::fflush(out_);
}

void StartupReport::Run() {
    // A timeout draws again; a set stop_ ends the loop without waiting out the interval.
    std::unique_lock<std::mutex> l(mutex_);
    while (!cv_.wait_for(l, kStartupLook, [this] { return stop_; })) Show(false);
}

}  // namespace ktscan_cli
