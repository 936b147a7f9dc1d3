#include "buttons.h"

#include <chrono>
#include <thread>

#include "error_text.h"
#include "interrupt.h"
#include "ktscan/ktscan.h"

namespace ktscan_cli {

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(100);
}

bool ButtonWatch::Initialize(bool* failed) {
    ButtonInfo info{};
    if (InitialButton(&info) == 1) return initialized_ = true;
    uint32_t code = TakeLastError();
    if (code == ErrBusy) return false;  // someone scans: try again later
    *failed = true;
    if (Interrupted()) return false;  // the stop cut the call short: nothing to report
    std::fprintf(stderr, "ktscan: InitialButton (preparing the buttons) failed: %s\n",
                 DescribeError(code).c_str());
    return false;
}

std::unique_ptr<ButtonWatch> ButtonWatch::Start() {
    std::unique_ptr<ButtonWatch> w(new ButtonWatch());
    bool failed = false;
    w->Initialize(&failed);
    if (failed) return nullptr;
    return w;
}

ButtonWatch::Result ButtonWatch::WaitForPress(int* button) {
    for (;; std::this_thread::sleep_for(kPollInterval)) {
        if (Interrupted()) return Result::Interrupted;
        const Result r = Look(button);
        if (r != Result::NotPressed) return r;
    }
}

ButtonWatch::Result ButtonWatch::Look(int* button) {
    bool failed = false;
    if (!initialized_ && !Initialize(&failed)) return failed ? Result::Failed : Result::NotPressed;
    ButtonReport report{};
    if (ReadPushButton(&report) != 1) {
        uint32_t code = TakeLastError();
        if (code == ErrBusy) return Result::NotPressed;
        if (Interrupted()) return Result::Interrupted;
        std::fprintf(stderr, "ktscan: ReadPushButton (reading the buttons) failed: %s\n",
                     DescribeError(code).c_str());
        return Result::Failed;
    }
    if (report.Pressed == 0x80 && report.Code != 0) {
        *button = report.Code == 1 ? 1 : report.Code == 2 ? 2 : 3;
        return Result::Pressed;
    }
    return Result::NotPressed;
}

}  // namespace ktscan_cli
