// `ktscan scan`: one page, or a batch of pages, from the chosen scanner to image files.
//
// Per page: the tone tables, SetScanParameter, GetDataStatus, StartScan, then one ReadScan per
// line straight into the encoder, and StopScan on every path once the scan is open.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "buttons.h"
#include "commands.h"
#include "error_text.h"
#include "gamma.h"
#include "image_writer.h"
#include "interrupt.h"
#include "ktscan/ktscan.h"
#include "output_file.h"
#include "progress.h"
#include "session.h"

namespace ktscan_cli {
namespace {

uint16_t Units(double mm) { return static_cast<uint16_t>(std::lround(mm / 25.4 * 600.0)); }

// The request record for the options; false with the reason when the area cannot be scanned.
bool BuildRequest(const ScanOptions& o, ScanParameter* p, std::string* error) {
    ResetScanner(p);
    p->XResolution = o.resolution;
    p->YResolution = o.y_resolution.value_or(o.resolution);
    p->Left = Units(o.left_mm);
    p->Top = Units(o.top_mm);
    if (p->Left >= kAreaWidthUnits) p->Left = kAreaWidthUnits - 1;
    if (p->Top >= kAreaHeightUnits) p->Top = kAreaHeightUnits - 1;
    const uint16_t max_w = static_cast<uint16_t>(kAreaWidthUnits - p->Left);
    const uint16_t max_h = static_cast<uint16_t>(kAreaHeightUnits - p->Top);
    p->Width = o.width_mm ? std::min(Units(*o.width_mm), max_w) : max_w;
    p->Height = o.height_mm ? std::min(Units(*o.height_mm), max_h) : max_h;
    if (p->Width == 0 || p->Height == 0) {
        *error = "-x/-y: the scan area is empty; give a width and a length above 0 mm";
        return false;
    }
    switch (o.mode) {
        case ColorMode::Color:
            p->Mode = 4, p->BitDepth = 24;
            break;
        case ColorMode::Gray:
            p->Mode = 2, p->BitDepth = 8;
            break;
        case ColorMode::Lineart:
            p->Mode = 0, p->BitDepth = 1;
            p->Threshold = static_cast<uint8_t>(o.threshold.value_or(128));
            if (p->Width < kMinLineartWidthUnits) {
                char b[160];
                std::snprintf(b, sizeof b,
                              "-x: a line-art scan must be at least %.2f mm wide (the area is "
                              "%.2f mm)",
                              kMinLineartWidthUnits * 25.4 / 600, p->Width * 25.4 / 600);
                *error = b;
                return false;
            }
            break;
    }
    p->Invert = o.invert ? 1 : 0;
    return true;
}

std::string PageName(const ScanOptions& o, long page) {
    if (!o.batch) return o.output;
    char b[4096];
    std::snprintf(b, sizeof b, o.batch_pattern.c_str(), static_cast<int>(page));
    return b;
}

// Asks for the next document; false when the user ends the batch (end of input, Ctrl-C).
bool PromptForPage(long page) {
    std::fprintf(stderr,
                 "Place document no. %ld on the scanner.\nPress <RETURN> to continue.\n"
                 "Press Control + D to terminate.\n",
                 page);
    for (;;) {
        if (Interrupted()) return false;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
    }
}

enum class PageResult { Done, Failed, Interrupted };

PageResult ScanPage(const ScanOptions& o, Session& session, const GammaTables& gamma,
                    const std::string& name, bool show_name) {
    ScanParameter request{};
    std::string error;
    if (!BuildRequest(o, &request, &error)) {
        std::fprintf(stderr, "ktscan: %s\n", error.c_str());
        return PageResult::Failed;
    }
    if (!ApplyGamma(gamma)) {
        ReportDriverFailure("SetGammaTable");
        return PageResult::Failed;
    }
    if (SetScanParameter(&request) != 1) {
        ReportDriverFailure("SetScanParameter (setting up the scan)");
        return PageResult::Failed;
    }
    // From here the scan is open: every path ends with StopScan.
    DataStatus ds{};
    GetDataStatus(&ds);
    ImageInfo info;
    info.kind = o.mode == ColorMode::Color  ? PixelKind::Color
                : o.mode == ColorMode::Gray ? PixelKind::Gray
                                            : PixelKind::Lineart;
    info.width = info.kind == PixelKind::Color  ? ds.LineBytes / 3
                 : info.kind == PixelKind::Gray ? ds.LineBytes
                                                : ds.LineBytes * 8;
    info.height = ds.Lines;
    info.x_dpi = request.XResolution;
    info.y_dpi = request.YResolution;
    if (ds.LineBytes == 0 || ds.Lines == 0 || info.LineBytes() != ds.LineBytes) {
        std::fprintf(stderr, "ktscan: the driver announced an unusable image size (%u x %u)\n",
                     ds.LineBytes, ds.Lines);
        StopScan();
        return PageResult::Failed;
    }

    OutputFile out;
    if (!out.Open(name, &error)) {
        std::fprintf(stderr, "ktscan: %s\n", error.c_str());
        StopScan();
        return PageResult::Failed;
    }
    std::unique_ptr<ImageWriter> writer = MakeWriter(*o.format, out.Stream());
    if (!writer->Begin(info)) {
        std::fprintf(stderr, "ktscan: %s\n", writer->Error().c_str());
        StopScan();
        return PageResult::Failed;
    }
    if (Interrupted()) {
        StopScan();
        return PageResult::Interrupted;
    }
    if (StartScan() != 1) {  // a failed start closes the scan itself
        ReportDriverFailure("StartScan (calibrating and starting the scan)");
        return PageResult::Failed;
    }

    Progress progress(o.progress, IsTerminal(stderr));
    progress.Start(show_name ? "Scanning " + name : std::string("Scanning"), info.height);
    std::vector<uint8_t> line(ds.LineBytes);
    for (uint32_t y = 0; y < info.height; ++y) {
        if (Interrupted()) {
            progress.End();
            StopScan();
            return PageResult::Interrupted;
        }
        if (session.Embedded() && o.dev.sim_fail_after >= 0 && y == o.dev.sim_fail_after)
            session.Embedded()->Disconnect();
        if (ReadScan(0, line.data(), ds.LineBytes) != 1) {
            progress.End();
            std::string what = "ReadScan (reading line " + std::to_string(y + 1) + " of " +
                               std::to_string(info.height) + ")";
            ReportDriverFailure(what.c_str());
            StopScan();
            TakeLastError();
            return PageResult::Failed;
        }
        if (!writer->WriteRow(line.data())) {
            progress.End();
            std::fprintf(stderr, "ktscan: %s\n", writer->Error().c_str());
            StopScan();
            return PageResult::Failed;
        }
        progress.Update(y + 1);
    }
    progress.End();
    if (StopScan() != 1) ReportDriverFailure("StopScan (ending the scan)");
    if (!writer->Finish() || !out.Commit(&error)) {
        std::fprintf(stderr, "ktscan: %s\n",
                     writer->Error().empty() ? error.c_str() : writer->Error().c_str());
        return PageResult::Failed;
    }
    if (show_name)
        std::fprintf(stderr, "Scanned %s (%u x %u pixels)\n", name.c_str(), info.width,
                     info.height);
    return PageResult::Done;
}

}  // namespace

int RunScan(int argc, char** argv) {
    ScanOptions o;
    UsageError usage;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::fputs(ScanHelp().c_str(), stdout);
            return kExitOk;
        }
    if (!ParseScanOptions(argc, argv, &o, &usage)) {
        std::fprintf(stderr, "ktscan scan: %s\n", usage.message.c_str());
        return kExitUsage;
    }
    GammaTables gamma = IdentityGamma();
    std::string error;
    if (!o.gamma_file.empty() && !LoadGammaFile(o.gamma_file, &gamma, &error)) {
        std::fprintf(stderr, "ktscan scan: %s\n", error.c_str());
        return kExitUsage;
    }
    if (o.output.empty() && !o.batch && IsTerminal(stdout)) {
        std::fprintf(stderr,
                     "ktscan scan: refusing to write image data to a terminal; give -o FILE or "
                     "redirect standard output\n");
        return kExitUsage;
    }

    std::unique_ptr<Session> session = Session::Open(o.dev, true);
    if (!session) return kExitFailure;
    std::unique_ptr<ButtonWatch> buttons;
    if (o.on_button) {
        buttons = ButtonWatch::Start();
        if (!buttons) return kExitFailure;
    }

    // One page unless a batch says otherwise; a batch without a count runs until the prompt or
    // the button wait is ended, or for one page when neither is asked for.
    long pages =
        o.batch ? (o.batch_count > 0 ? o.batch_count : (o.batch_prompt || o.on_button ? -1 : 1))
                : 1;
    for (long i = 0; pages < 0 || i < pages; ++i) {
        const long page = o.batch_start + i;
        if (o.batch_prompt && !PromptForPage(page)) break;
        if (o.on_button) {
            std::fprintf(stderr, "Waiting for a button press on the scanner...\n");
            int pressed = 0;
            ButtonWatch::Result r = buttons->WaitForPress(&pressed);
            if (r == ButtonWatch::Result::Interrupted) break;
            if (r == ButtonWatch::Result::Failed) return kExitFailure;
            std::fprintf(stderr, "Button %d pressed\n", pressed);
        }
        PageResult r = ScanPage(o, *session, gamma, PageName(o, page), o.batch);
        if (r == PageResult::Failed) return kExitFailure;
        if (r == PageResult::Interrupted) {
            std::fprintf(stderr, "ktscan: scan cancelled; the partial image was removed\n");
            return kExitInterrupted;
        }
    }
    if (Interrupted()) {
        std::fprintf(stderr, "ktscan: stopped\n");
        return kExitInterrupted;
    }
    return kExitOk;
}

}  // namespace ktscan_cli
