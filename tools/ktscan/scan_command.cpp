// `ktscan scan`: one page, or a batch of pages, from the chosen scanner to image files.
//
// Per page: the tone tables, SetScanParameter, GetDataStatus, StartScan, then one ReadScan per
// line, converted to the image's line (page_plan.h) and handed straight to the encoder, and
// StopScan once the scan is open, whichever way the page ends (OpenScan below).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "buttons.h"
#include "commands.h"
#include "destination.h"
#include "error_text.h"
#include "gamma.h"
#include "image_writer.h"
#include "input_wait.h"
#include "interrupt.h"
#include "ktscan/ktscan.h"
#include "output_file.h"
#include "page_plan.h"
#include "progress.h"
#include "session.h"

namespace ktscan_cli {
namespace {

// A scan opened by SetScanParameter, stopped exactly once: by Stop(), or when the page's scope
// ends on any other path. A StartScan that fails has closed the scan itself (Closed()).
class OpenScan {
  public:
    OpenScan() = default;
    ~OpenScan() {
        if (open_) StopScan();
    }
    OpenScan(const OpenScan&) = delete;
    OpenScan& operator=(const OpenScan&) = delete;
    void Opened() { open_ = true; }
    void Closed() { open_ = false; }
    bool Stop() {
        open_ = false;
        return StopScan() == 1;
    }

  private:
    bool open_ = false;
};

// Asks for the next document; false when the user ends the batch (end of input, Ctrl-C).
bool PromptForPage(long page) {
    std::fprintf(stderr,
                 "Place document no. %ld on the scanner.\nPress <RETURN> to continue.\n"
                 "Press Control + D to terminate.\n",
                 page);
    for (;;) {
        if (Interrupted()) return false;
        char c;
        const InputWait r = ReadInputByte(100, &c);
        if (r == InputWait::End) return false;
        if (r == InputWait::Byte && c == '\n') return true;
    }
}

enum class PageResult { Done, Failed, Interrupted };

PageResult Fail(const std::string& message) {
    std::fprintf(stderr, "ktscan: %s\n", message.c_str());
    return PageResult::Failed;
}

PageResult ScanPage(const ScanOptions& o, const PagePlan& plan, Session& session,
                    const GammaTables& gamma, ImageWriter& writer, const std::string& label) {
    if (!ApplyGamma(plan.identity_gamma ? IdentityGamma() : gamma)) {
        ReportDriverFailure("SetGammaTable");
        return PageResult::Failed;
    }
    ScanParameter request = plan.request;
    if (SetScanParameter(&request) != 1) {
        ReportDriverFailure("SetScanParameter (setting up the scan)");
        return PageResult::Failed;
    }
    OpenScan scan;
    scan.Opened();
    DataStatus ds{};
    GetDataStatus(&ds);
    if (ds.LineBytes != plan.DriverLineBytes() || ds.Lines != plan.image.height) {
        char b[200];
        std::snprintf(b, sizeof b,
                      "the driver announced %u lines of %u bytes for an image of %u lines of %u "
                      "bytes",
                      ds.Lines, ds.LineBytes, plan.image.height, plan.DriverLineBytes());
        return Fail(b);
    }
    if (!writer.Begin(plan.image)) return Fail(writer.Error());
    if (Interrupted()) return PageResult::Interrupted;
    int32_t started = 0;
    {
        StartupReport startup(o.progress, IsTerminal(stderr), "setting up the scan");
        started = StartScan();
    }
    if (started != 1) {
        scan.Closed();
        ReportDriverFailure("StartScan (calibrating and starting the scan)");
        return PageResult::Failed;
    }
    session.NoteCacheUse("the scan was calibrated for itself only");

    Progress progress(o.progress, IsTerminal(stderr));
    progress.Start(label.empty() ? std::string("Scanning") : "Scanning " + label,
                   plan.image.height);
    RowConverter convert(plan);
    std::vector<uint8_t> line(ds.LineBytes);
    for (uint32_t y = 0; y < plan.image.height; ++y) {
        if (Interrupted()) {
            progress.End();
            return PageResult::Interrupted;
        }
        if (session.Embedded() && o.dev.sim_fail_after >= 0 &&
            static_cast<long>(y) == o.dev.sim_fail_after)
            session.Embedded()->Disconnect();
        if (ReadScan(0, line.data(), ds.LineBytes) != 1) {
            progress.End();
            std::string what = "ReadScan (reading line " + std::to_string(y + 1) + " of " +
                               std::to_string(plan.image.height) + ")";
            ReportDriverFailure(what.c_str());
            return PageResult::Failed;
        }
        if (!writer.WriteRow(convert.Convert(line).data())) {
            progress.End();
            return Fail(writer.Error());
        }
        progress.Update(y + 1);
    }
    progress.End();
    if (!scan.Stop()) ReportDriverFailure("StopScan (ending the scan)");
    if (!writer.EndPage()) return Fail(writer.Error());
    return PageResult::Done;
}

// What is left of an output that did not complete.
std::string Leftover(const Destination& d) {
    return d.file.Direct() ? "the image written to " + d.file.Label() + " is incomplete"
                           : "the partial image was removed";
}

int ScanPages(const ScanOptions& o, const PagePlan& plan, const GammaTables& gamma) {
    // With --on-button the buttons are watched from the moment the scanner is open, and the
    // scanner is started up after the first press: a press during the start-up (seconds of
    // carriage moves, in which the chip reports no button) would be lost.
    std::unique_ptr<Session> session;
    {
        StartupReport startup(o.progress, IsTerminal(stderr), "opening the scanner");
        session = Session::Open(o.dev, !o.on_button);
    }
    if (!session) return kExitFailure;
    std::unique_ptr<ButtonWatch> buttons;
    if (o.on_button) {
        buttons = ButtonWatch::Start();
        if (!buttons) return kExitFailure;
    }
    std::string error;
    // A PDF batch without a page number: one document for every page.
    Destination document;
    const bool one_document = OneDocument(o);
    long done = 0;
    if (one_document &&
        !document.Open(o.batch_text, *o.format, o.jpeg_quality, &error, &Interrupted)) {
        if (!error.empty()) std::fprintf(stderr, "ktscan: %s\n", error.c_str());
        return Interrupted() ? kExitInterrupted : kExitFailure;
    }

    // One page unless a batch says otherwise; a batch without a count runs until the prompt or
    // the button wait is ended, or for one page when neither is asked for.
    const long pages =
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
            bool ready = false;
            {
                StartupReport startup(o.progress, IsTerminal(stderr), "starting the scanner");
                ready = session->Initialize();
            }
            if (!ready) return kExitFailure;
        }
        Destination single;
        Destination& d = one_document ? document : single;
        const std::string name = one_document ? o.batch_text
                                 : o.batch    ? o.batch_pattern.Name(page)
                                              : o.output;
        if (!one_document && !d.Open(name, *o.format, o.jpeg_quality, &error, &Interrupted)) {
            if (!error.empty()) std::fprintf(stderr, "ktscan: %s\n", error.c_str());
            return Interrupted() ? kExitInterrupted : kExitFailure;
        }
        const std::string label =
            o.batch ? name + (one_document ? " page " + std::to_string(page) : "") : "";
        const PageResult r = ScanPage(o, plan, *session, gamma, *d.writer, label);
        if (r == PageResult::Failed) {
            if (d.file.Direct()) std::fprintf(stderr, "ktscan: %s\n", Leftover(d).c_str());
            return kExitFailure;
        }
        if (r == PageResult::Interrupted) {
            std::fprintf(stderr, "ktscan: scan cancelled; %s\n", Leftover(d).c_str());
            return kExitInterrupted;
        }
        ++done;
        if (!one_document && !d.Close(&error)) {
            std::fprintf(stderr, "ktscan: %s\n", error.c_str());
            return kExitFailure;
        }
        if (o.batch)
            std::fprintf(stderr, "Scanned %s (%u x %u pixels)\n", label.c_str(), plan.image.width,
                         plan.image.height);
    }
    if (one_document) {
        if (done == 0) {
            document.file.Discard();
            std::fprintf(stderr, "ktscan: no page was scanned; %s not written\n",
                         o.batch_text.c_str());
        } else if (!document.Close(&error)) {
            std::fprintf(stderr, "ktscan: %s\n", error.c_str());
            return kExitFailure;
        } else {
            std::fprintf(stderr, "Wrote %s (%ld pages)\n", o.batch_text.c_str(), done);
        }
    }
    if (Interrupted()) {
        std::fprintf(stderr, "ktscan: stopped\n");
        return kExitInterrupted;
    }
    return kExitOk;
}

}  // namespace

int RunScan(int argc, char** argv) {
    ScanOptions o;
    UsageError usage;
    ScanRequest request = ScanRequest::Scan;
    if (!ParseScanOptions(argc, argv, &o, &usage, &request)) {
        std::fprintf(stderr, "ktscan scan: %s\n", usage.message.c_str());
        return kExitUsage;
    }
    if (request == ScanRequest::Help) {
        std::fputs(ScanHelp().c_str(), stdout);
        return kExitOk;
    }
    if (request == ScanRequest::AllOptions) {
        std::fputs(AllScanOptions().c_str(), stdout);
        return kExitOk;
    }
    if (!FormatBuilt(*o.format)) {
        std::fprintf(stderr,
                     "ktscan scan: this ktscan writes png and pnm only (the libraries for %s "
                     "are not part of this build); give --format png or pnm, or a .png or .pnm "
                     "name\n",
                     FormatName(*o.format));
        return kExitUsage;
    }
    if (!o.note.empty()) std::fprintf(stderr, "ktscan scan: %s\n", o.note.c_str());
    PagePlan plan;
    std::string error;
    if (!PlanPage(o, &plan, &error)) {
        std::fprintf(stderr, "ktscan scan: %s\n", error.c_str());
        return kExitUsage;
    }
    GammaTables gamma = IdentityGamma();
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
    return ScanPages(o, plan, gamma);
}

}  // namespace ktscan_cli
