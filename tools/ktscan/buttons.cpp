/*
 * Polls the scanner's buttons and reports the first press, riding out the times when the driver is
 * busy. WaitForPress repeats Look, and Look prepares the buttons through Initialize for as long as
 * that has not succeeded. Busy answers count as "not pressed"; NoteBusy and NoteAnswered share
 * held_said_, so that a long hold is announced once and its end once.
 */
#include "buttons.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "error_text.h"
#include "interrupt.h"
#include "ktscan/ktscan.h"

namespace ktscan_cli {

namespace {
// The pause between two looks; the time the driver call itself takes comes on top.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// The busy guard refuses at once; a call whose link could not take the scanner's USB interface
// waits seconds first. Only such a call is worth asking the system who holds the interface.
constexpr auto kLinkBusyAtLeast = std::chrono::milliseconds(1000);
}  // namespace

// `spent` tells the two kinds of busy apart: a refusal after 5 ms says nothing, one after 3 s
// looks up the cause. Without a known cause held_said_ stays false, so the next slow refusal asks
// again.
void ButtonWatch::NoteBusy(std::chrono::steady_clock::duration spent) {
    if (held_said_ || spent < kLinkBusyAtLeast) return;
    const std::string cause = BusyCause();
    if (cause.empty()) return;
    std::fprintf(stderr, "ktscan: %s; button presses are not seen until then\n", cause.c_str());
    held_said_ = true;
}

// Speaks only if NoteBusy has spoken, so ordinary successful polls stay silent.
void ButtonWatch::NoteAnswered() {
    if (!held_said_) return;
    std::fprintf(stderr, "ktscan: the scanner answers again; watching its buttons\n");
    held_said_ = false;
}

// Sets `failed` for each refusal other than busy, an interrupted call included, and never clears
// it, so the caller passes it in as false. A busy driver returns false with `failed` untouched,
// which means "try again".
bool ButtonWatch::Initialize(bool* failed) {
    ButtonInfo info{};
    const auto start = std::chrono::steady_clock::now();
    if (InitialButton(&info) == 1) {
        NoteAnswered();
        return initialized_ = true;
    }
    uint32_t code = TakeLastError();
    if (code == ErrBusy) {  // someone scans: try again later
        NoteBusy(std::chrono::steady_clock::now() - start);
        return false;
    }
    *failed = true;
    if (Interrupted()) return false;  // the stop cut the call short: nothing to report
    std::fprintf(stderr, "ktscan: InitialButton (preparing the buttons) failed: %s\n",
                 DescribeError(code).c_str());
    return false;
}

// A busy driver still yields a watch; its first Look then repeats the preparation. The constructor
// is private, which rules out make_unique.
std::unique_ptr<ButtonWatch> ButtonWatch::Start() {
    std::unique_ptr<ButtonWatch> w(new ButtonWatch());
    bool failed = false;
    w->Initialize(&failed);
    if (failed) return nullptr;
    return w;
}

ButtonWatch::Result ButtonWatch::WaitForPress(int* button) {
    // The sleep is the loop's step expression, so the first look happens at once and a stop is
    // checked after each pause.
    for (;; std::this_thread::sleep_for(kPollInterval)) {
        if (Interrupted()) return Result::Interrupted;
        const Result r = Look(button);
        if (r != Result::NotPressed) return r;
    }
}

// `button` is written only when the result is Pressed.
ButtonWatch::Result ButtonWatch::Look(int* button) {
    bool failed = false;
    if (!initialized_ && !Initialize(&failed)) return failed ? Result::Failed : Result::NotPressed;
    ButtonReport report{};
    const auto start = std::chrono::steady_clock::now();
    if (ReadPushButton(&report) != 1) {
        uint32_t code = TakeLastError();
        if (code == ErrBusy) {
            NoteBusy(std::chrono::steady_clock::now() - start);
            return Result::NotPressed;
        }
        // A stop can make the driver call fail, so it is checked before the failure is printed.
        if (Interrupted()) return Result::Interrupted;
        std::fprintf(stderr, "ktscan: ReadPushButton (reading the buttons) failed: %s\n",
                     DescribeError(code).c_str());
        return Result::Failed;
    }
    NoteAnswered();
    // Both fields must agree before a press counts. Codes 1 and 2 keep their number and any other
    // nonzero code becomes 3: a code of 7 gives button 3.
    if (report.Pressed == 0x80 && report.Code != 0) {
        *button = report.Code == 1 ? 1 : report.Code == 2 ? 2 : 3;
        return Result::Pressed;
    }
    return Result::NotPressed;
}

}  // namespace ktscan_cli
