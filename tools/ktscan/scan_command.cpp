// `ktscan scan`: one page, or a batch of pages, from the chosen scanner to image files.
//
// Per page: the tone tables, SetScanParameter, GetDataStatus, StartScan, then one ReadScan per
// line, converted to the image's line (page_plan.h) and handed straight to the encoder, and
// StopScan once the scan is open, whichever way the page ends (OpenScan below).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "buttons.h"
#include "cache_location.h"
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
#include "photos_scan.h"
#include "progress.h"
#include "resample.h"
#include "scan_page.h"
#include "session.h"
#if KTSCAN_CLI_LIBRARY_FORMATS
#include "ocr.h"  // text recognition comes with the library formats (PDF)
#endif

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

PageResult Fail(const std::string& message) {
    std::fprintf(stderr, "ktscan: %s\n", message.c_str());
    return PageResult::Failed;
}

}  // namespace

#if !KTSCAN_CLI_LIBRARY_FORMATS
class OcrEngine {};  // no text recognition in this build (and no PDF, which --ocr needs)
#endif

PageResult ScanPage(const ScanOptions& o, const PagePlan& plan, Session& session,
                    const GammaTables& gamma, ImageWriter& writer, const std::string& label,
                    [[maybe_unused]] OcrEngine* ocr) {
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
    if (ds.LineBytes != plan.DriverLineBytes() || ds.Lines != plan.driver_lines) {
        char b[200];
        std::snprintf(b, sizeof b,
                      "the driver announced %u lines of %u bytes for an image of %u lines of %u "
                      "bytes",
                      ds.Lines, ds.LineBytes, plan.driver_lines, plan.DriverLineBytes());
        return Fail(b);
    }
    if (!writer.Begin(plan.image)) return Fail(writer.Error());
#if KTSCAN_CLI_LIBRARY_FORMATS
    // A searchable page: its gray copy for the recogniser, made while the image streams.
    OcrSpool spool;
    std::string ocr_error;
    if (ocr && !spool.Begin(plan.image, CacheDirectory(), &ocr_error)) return Fail(ocr_error);
#endif
    if (Interrupted()) return PageResult::Interrupted;
    {
        // The scan's start-up calibrates a setting the cache does not hold: seconds.
        Session::StopCutsShort stop(session);
        int32_t started = 0;
        {
            StartupReport startup(o.progress, IsTerminal(stderr), "setting up the scan");
            started = StartScan();
        }
        if (started != 1) {
            scan.Closed();
            if (Interrupted()) return PageResult::Interrupted;
            ReportDriverFailure("StartScan (calibrating and starting the scan)");
            return PageResult::Failed;
        }
    }
    session.NoteCacheUse("the scan was calibrated for itself only");

    Progress progress(o.progress, IsTerminal(stderr));
    progress.Start(label.empty() ? std::string("Scanning") : "Scanning " + label,
                   plan.driver_lines);
    RowConverter convert(plan);
    LineResampler resample(plan.driver_pixels, plan.image.width,
                           plan.driver_kind == PixelKind::Color ? 3 : 1, plan.resample_x,
                           plan.resample_y);
    std::vector<uint8_t> line(ds.LineBytes);
    uint32_t written = 0;
    for (uint32_t y = 0; y < plan.driver_lines; ++y) {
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
                               std::to_string(plan.driver_lines) + ")";
            ReportDriverFailure(what.c_str());
            return PageResult::Failed;
        }
        const std::span<const uint8_t> row = plan.Resampled() ? resample.Push(line) : line;
        if (!row.empty() && written < plan.image.height) {
            ++written;
            const std::span<const uint8_t> image_row = convert.Convert(row);
            if (!writer.WriteRow(image_row.data())) {
                progress.End();
                return Fail(writer.Error());
            }
#if KTSCAN_CLI_LIBRARY_FORMATS
            if (ocr && !spool.Add(image_row.data())) {
                progress.End();
                return Fail("cannot write the OCR copy of the page: " +
                            std::string(std::strerror(errno)));
            }
#endif
        }
        progress.Update(y + 1);
    }
    progress.End();
    if (!scan.Stop()) ReportDriverFailure("StopScan (ending the scan)");
#if KTSCAN_CLI_LIBRARY_FORMATS
    if (ocr) {
        PageText words;
        if (!spool.Recognize(*ocr, &words, &ocr_error)) return Fail(ocr_error);
        writer.SetPageText(std::move(words));
    }
#endif
    if (!writer.EndPage()) return Fail(writer.Error());
    return PageResult::Done;
}

namespace {

// What is left of an output that did not complete.
std::string Leftover(const Destination& d) {
    return d.file.Direct() ? "the image written to " + d.file.Label() + " is incomplete"
                           : "the partial image was removed";
}

// The file of page `page`: the one document of a PDF batch, a batch's numbered file, or -o.
std::string OutputName(const ScanOptions& o, long page) {
    return OneDocument(o) ? o.batch_text : o.batch ? o.batch_pattern.Name(page) : o.output;
}

int ScanPages(const ScanOptions& o, const PagePlan& plan, const GammaTables& gamma) {
    std::unique_ptr<OcrEngine> ocr;
#if KTSCAN_CLI_LIBRARY_FORMATS
    // The recogniser's data is loaded before the scanner is touched: a language that is not
    // installed is said at once.
    if (o.ocr) {
        std::string why;
        ocr = OcrEngine::Open(o.ocr_lang, &why);
        if (!ocr) {
            std::fprintf(stderr, "ktscan scan: %s\n", why.c_str());
            return kExitUsage;
        }
    }
#endif
    std::string error;
    // The first output is opened before the scanner is touched, so that a name that cannot be
    // written (a missing directory, a read-only file system, a directory) is refused at once,
    // as a bad argument is, and not after the start-up.
    const bool one_document = OneDocument(o);
    auto current = std::make_unique<Destination>();
    if (!current->Open(OutputName(o, o.batch_start), *o.format, o.jpeg_quality, &error,
                       &Interrupted)) {
        if (!error.empty()) std::fprintf(stderr, "ktscan scan: %s\n", error.c_str());
        return Interrupted() ? InterruptExitCode() : kExitUsage;
    }
    // With --on-button the buttons are watched from the moment the scanner is open, and the
    // scanner is started up after the first press: a press during the start-up (seconds of
    // carriage moves, in which the chip reports no button) would be lost.
    std::unique_ptr<Session> session;
    {
        StartupReport startup(o.progress, IsTerminal(stderr), "opening the scanner");
        session = Session::Open(o.dev, !o.on_button);
    }
    if (!session) return FailureExit();
    std::unique_ptr<ButtonWatch> buttons;
    if (o.on_button) {
        buttons = ButtonWatch::Start();
        if (!buttons) return kExitFailure;
    }
    long done = 0;
    // A PDF batch without a page number: one document for every page, finished with the
    // complete pages when a later page fails or is cancelled.
    auto finish_document = [&](int status) -> int {
        if (!one_document) return status;
        if (done == 0) {
            current->file.Discard();
            std::fprintf(stderr, "ktscan: no page was scanned; %s not written\n",
                         o.batch_text.c_str());
            return status;
        }
        if (!current->Close(&error)) {
            std::fprintf(stderr, "ktscan: %s\n", error.c_str());
            return kExitFailure;
        }
        std::fprintf(
            stderr, "Wrote %s (%ld page%s%s)\n", o.batch_text.c_str(), done, done == 1 ? "" : "s",
            status == kExitOk ? "" : ", the complete ones; the page cut short is not in it");
        return status;
    };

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
            if (r == ButtonWatch::Result::Failed) return finish_document(kExitFailure);
            std::fprintf(stderr, "Button %d pressed\n", pressed);
            bool ready = false;
            {
                StartupReport startup(o.progress, IsTerminal(stderr), "starting the scanner");
                ready = session->Initialize();
            }
            if (!ready) return finish_document(FailureExit());
        }
        const std::string name = OutputName(o, page);
        if (!current) {
            current = std::make_unique<Destination>();
            if (!current->Open(name, *o.format, o.jpeg_quality, &error, &Interrupted)) {
                if (!error.empty()) std::fprintf(stderr, "ktscan: %s\n", error.c_str());
                return Interrupted() ? InterruptExitCode() : kExitFailure;
            }
        }
        Destination& d = *current;
        const std::string label =
            o.batch ? name + (one_document ? " page " + std::to_string(page) : "") : "";
        const PageResult r = ScanPage(o, plan, *session, gamma, *d.writer, label, ocr.get());
        if (r != PageResult::Done) {
            // A document keeps its complete pages; a single file is incomplete or removed.
            const bool keeps_pages = one_document && done > 0;
            if (r == PageResult::Interrupted)
                std::fprintf(stderr, "ktscan: scan cancelled%s%s\n", keeps_pages ? "" : "; ",
                             keeps_pages ? "" : Leftover(d).c_str());
            else if (!keeps_pages && d.file.Direct())
                std::fprintf(stderr, "ktscan: %s\n", Leftover(d).c_str());
            const int status = r == PageResult::Interrupted ? InterruptExitCode() : kExitFailure;
            if (!keeps_pages) return status;
            if (!d.writer->AbandonPage()) {
                std::fprintf(stderr, "ktscan: %s not written: %s\n", o.batch_text.c_str(),
                             d.writer->Error().c_str());
                return status;
            }
            return finish_document(status);
        }
        ++done;
        if (!one_document) {
            const bool closed = d.Close(&error);
            current.reset();
            if (!closed) {
                std::fprintf(stderr, "ktscan: %s\n", error.c_str());
                return kExitFailure;
            }
        }
        if (o.batch)
            std::fprintf(stderr, "Scanned %s (%u x %u pixels)\n", label.c_str(), plan.image.width,
                         plan.image.height);
    }
    const int status = finish_document(kExitOk);
    if (status != kExitOk) return status;
    if (Interrupted()) {
        std::fprintf(stderr, "ktscan: stopped\n");
        return InterruptExitCode();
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
    if (!o.gamma_file.empty() && !LoadGammaFile(o.gamma_file, &gamma, &error, &Interrupted)) {
        if (error.empty()) return InterruptExitCode();
        std::fprintf(stderr, "ktscan scan: %s\n", error.c_str());
        return kExitUsage;
    }
    if (o.photos || o.crop) return ScanPhotos(o, gamma);
    if (o.output.empty() && !o.batch && IsTerminal(stdout)) {
        std::fprintf(stderr,
                     "ktscan scan: refusing to write image data to a terminal; give -o FILE or "
                     "redirect standard output\n");
        return kExitUsage;
    }
    return ScanPages(o, plan, gamma);
}

}  // namespace ktscan_cli
