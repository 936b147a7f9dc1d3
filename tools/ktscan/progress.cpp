/*
 * Prints how far a scan has come, and only when the displayed value changes. Start opens a display
 * and shows zero, Update redraws it or adds a line, and End closes it; open_ ties them together,
 * so with output disabled, or after End, the calls print nothing.
 */
#include "progress.h"

#include <unistd.h>

namespace ktscan_cli {

namespace {
constexpr int kBarWidth = 40;
}

bool IsTerminal(FILE* f) { return isatty(fileno(f)) == 1; }

Progress::Progress(bool enabled, bool terminal, FILE* out)
    : enabled_(enabled), terminal_(terminal), out_(out) {}

Progress::~Progress() { End(); }

void Progress::Start(const std::string& label, uint32_t total) {
    End();
    label_ = label;
    total_ = total;
    // No real value equals -1, so the Update(0) below prints even if the previous display also
    // stopped at 0.
    last_shown_ = -1;
    open_ = enabled_;
    Update(0);
}

void Progress::Update(uint32_t done) {
    if (!open_) return;
    // Avoids a division by zero for an empty scan; the printed line count still uses total_.
    const uint32_t total = total_ ? total_ : 1;
    if (done > total) done = total;
    if (terminal_) {
        // Tenths of a percent: the bar moves with the lines without flooding the terminal.
        const int shown = static_cast<int>(uint64_t{done} * 1000 / total);
        if (shown == last_shown_) return;
        last_shown_ = shown;
        // The 64-bit product cannot overflow. At 1234 of 5000 lines, shown is 246, printed as
        // 24.6%, and 9 of the 40 cells are filled.
        const int filled = static_cast<int>(uint64_t{done} * kBarWidth / total);
        char bar[kBarWidth + 1];
        for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
        bar[kBarWidth] = '\0';
        std::fprintf(out_, "\r%s [%s] %5.1f%% (%u/%u lines)", label_.c_str(), bar, shown / 10.0,
                     done, total_);
    } else {
        const int shown = static_cast<int>(uint64_t{done} * 100 / total);
        if (shown == last_shown_) return;
        last_shown_ = shown;
        std::fprintf(out_, "%s: %d%%\n", label_.c_str(), shown);
    }
    std::fflush(out_);
}

void Progress::End() {
    // Makes a second call harmless: the destructor adds no extra newline after an explicit End.
    if (!open_) return;
    open_ = false;
    if (terminal_) std::fputc('\n', out_);
    std::fflush(out_);
}

}  // namespace ktscan_cli
