#include "job_table.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <span>

#include "embedded_timing.h"
#include "error_text.h"
#include "gamma.h"
#include "image_writer.h"
#include "ktscan/ktscan.h"
#include "page_pipe.h"
#include "resample.h"

namespace ktscan_serve {

using ktscan_cli::PagePlan;
using Clock = std::chrono::steady_clock;

const char* JobStateName(JobState state) {
    switch (state) {
        case JobState::Created:
            return "created";
        case JobState::Scanning:
            return "scanning";
        case JobState::Delivering:
            return "delivering";
        case JobState::Done:
            return "done";
        case JobState::Cancelled:
            return "cancelled";
        case JobState::Failed:
            return "failed";
    }
    return "unknown";
}

struct JobTable::Job {
    explicit Job(size_t pipe_bytes) : pipe(pipe_bytes) {}
    JobInfo info;  // under the table's lock
    PagePlan plan;
    PagePipe pipe;
    std::atomic<bool> cancel{false};
    std::string cancel_reason;  // under the table's lock
    bool started = false;       // the scanner runs: the page can be claimed
    bool claimed = false;       // a client takes the page
    bool thread_done = false;   // the job's thread has let go of the scanner
};

namespace {

std::string RandomHex(size_t digits) {
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mu);
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < digits; ++i) s += kHex[rng() % 16];
    return s;
}

std::string Uuid() {
    std::string h = RandomHex(32);
    h[12] = '4';
    h[16] = "89ab"[h[16] % 4];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

// The reason of the driver's last failure of `what`, and whether it points at a scanner that
// went away (the next job opens it again).
std::string DriverFailure(const char* what, bool* lost) {
    const uint32_t code = ktscan_cli::TakeLastError();
    *lost = code == ErrNoDevice || code == ErrIo;
    std::string reason = std::string(what) + " failed: " + ktscan_cli::DescribeError(code);
    if (const char* advice = ktscan_cli::ErrorAdvice(code)) reason += "; " + std::string(advice);
    return reason;
}

// A scan opened by SetScanParameter, stopped exactly once (StopScan sends the carriage home).
class OpenScan {
  public:
    explicit OpenScan(bool open) : open_(open) {}
    ~OpenScan() { Stop(); }
    OpenScan(const OpenScan&) = delete;
    OpenScan& operator=(const OpenScan&) = delete;
    void Closed() { open_ = false; }
    void Stop() {
        if (open_) StopScan();
        open_ = false;
    }

  private:
    bool open_;
};

// A stdio stream whose bytes go into the job's pipe, so the tool's writers (which write to a
// FILE) stream into the HTTP response unchanged.
struct PipeStream {
    PagePipe* pipe;
    std::chrono::milliseconds stall;
    const std::atomic<bool>* cancel;
};

ssize_t WritePipe(void* cookie, const char* data, size_t size) {
    auto* s = static_cast<PipeStream*>(cookie);
    if (s->cancel->load()) return 0;
    return s->pipe->Write(reinterpret_cast<const uint8_t*>(data), size, s->stall)
               ? static_cast<ssize_t>(size)
               : 0;  // stdio takes 0 as a write error
}

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};

}  // namespace

JobTable::JobTable(ScannerHost& scanner, JobTableOptions options)
    : scanner_(scanner), options_(options) {}

JobTable::~JobTable() { Shutdown(); }

void JobTable::Touch() {
    ++version_;
    changed_.notify_all();
}

void JobTable::Forget(Clock::time_point now) {
    constexpr size_t kKeep = 16;
    std::erase_if(jobs_, [&](const std::shared_ptr<Job>& j) {
        return Finished(j->info.state) && j->thread_done &&
               now - j->info.created > options_.keep_finished;
    });
    while (jobs_.size() > kKeep && Finished(jobs_.front()->info.state) &&
           jobs_.front()->thread_done)
        jobs_.erase(jobs_.begin());
}

JobTable::Start JobTable::StartJob(const ScanTicket& ticket, std::string* id, std::string* error) {
    std::thread previous;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return Start::Stopping;
        for (const auto& j : jobs_)
            if (!Finished(j->info.state)) return Start::Busy;
        auto job = std::make_shared<Job>(options_.pipe_bytes);
        if (!PlanTicket(ticket, &job->plan, error)) return Start::Refused;
        job->info.id = RandomHex(16);
        job->info.uuid = Uuid();
        job->info.ticket = ticket;
        job->info.image = job->plan.image;
        job->info.lines_total = job->plan.driver_lines;
        job->info.created = Clock::now();
        Forget(job->info.created);
        jobs_.push_back(job);
        *id = job->info.id;
        previous = std::move(worker_);
        worker_ = std::thread([this, job, prev = std::move(previous)]() mutable {
            if (prev.joinable()) prev.join();  // the last job's thread is ending, if not gone
            Run(job);
        });
        Touch();
    }
    return Start::Started;
}

void JobTable::Finish(Job& job, JobState state, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!Finished(job.info.state)) {
        job.info.state = state;
        job.info.reason = reason;
    }
    Touch();
}

void JobTable::Run(std::shared_ptr<Job> job) {
    Job& j = *job;
    std::string reason;
    auto fail = [&](const std::string& why, bool lost) {
        std::fprintf(stderr, "ktscan serve: job %s: %s\n", j.info.id.c_str(), why.c_str());
        if (lost) scanner_.Lost();
        {
            std::lock_guard<std::mutex> lock(mu_);
            scanner_problem_ = why;
        }
        j.pipe.Break();
        Finish(j, JobState::Failed, why);
    };
    // A failure of the page's own making (its text recognition): the scanner is fine.
    auto fail_page = [&](const std::string& why) {
        std::fprintf(stderr, "ktscan serve: job %s: %s\n", j.info.id.c_str(), why.c_str());
        j.pipe.Break();
        Finish(j, JobState::Failed, why);
    };
    // A driver call that failed: its reason is taken before deciding whether the scanner is
    // gone, so the next job opens it afresh after a broken link.
    auto driver_failed = [&](const char* what) {
        bool lost = false;
        const std::string why = DriverFailure(what, &lost);
        fail(why, lost);
    };
    auto cancelled = [&] {
        j.pipe.Break();
        std::string why;
        {
            std::lock_guard<std::mutex> lock(mu_);
            why = j.cancel_reason.empty() ? "nobody collected the page" : j.cancel_reason;
        }
        Finish(j, JobState::Cancelled, why);
    };
    auto end_thread = [&] {
        std::lock_guard<std::mutex> lock(mu_);
        j.thread_done = true;
        Touch();
    };

    // A wait the driver's clock does not see: the lender may be in a driver call meanwhile.
    ktscan_cli::WaitOutsideDriver([&] {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [&] { return !lent_; });
    });
    if (!scanner_.Ready(&reason)) {
        fail(reason, false);
        return end_thread();
    }
    if (!ktscan_cli::ApplyGamma(ktscan_cli::IdentityGamma())) {
        driver_failed("SetGammaTable");
        return end_thread();
    }
    PipeStream stream{&j.pipe, options_.collect_timeout, &j.cancel};
    std::unique_ptr<FILE, FileCloser> out(
        fopencookie(&stream, "w", cookie_io_functions_t{nullptr, WritePipe, nullptr, nullptr}));
    if (!out) {
        fail("no memory for the page's stream", false);
        return end_thread();
    }
    // Line art in JPEG (as gray) needs a finer quality to keep its edges where they are.
    const int quality = j.info.ticket.mode == ktscan_cli::ColorMode::Lineart
                            ? std::max(options_.jpeg_quality, 95)
                            : options_.jpeg_quality;
    ktscan_cli::ImageWriter writer(j.info.ticket.format, out.get(), quality);
    ScanParameter request = j.plan.request;
    if (SetScanParameter(&request) != 1) {
        driver_failed("setting up the scan (SetScanParameter)");
        return end_thread();
    }
    OpenScan scan(true);
    DataStatus ds{};
    GetDataStatus(&ds);
    if (ds.LineBytes != j.plan.DriverLineBytes() || ds.Lines != j.plan.driver_lines) {
        fail("the driver announced " + std::to_string(ds.Lines) + " lines of " +
                 std::to_string(ds.LineBytes) + " bytes for a page of " +
                 std::to_string(j.plan.driver_lines) + " lines of " +
                 std::to_string(j.plan.DriverLineBytes()) + " bytes",
             false);
        return end_thread();
    }
    if (!writer.Begin(j.plan.image)) {
        scan.Stop();
        if (j.cancel)
            cancelled();
        else
            fail("encoding the page failed: " + writer.Error(), false);
        return end_thread();
    }
    // A searchable PDF: the page's gray copy for the recogniser, made while the image streams.
    const bool searchable = options_.ocr && j.info.ticket.format == ktscan_cli::Format::Pdf;
    ktscan_cli::OcrSpool spool;
    if (searchable && !options_.ocr->Begin(spool, j.plan.image, &reason)) {
        scan.Stop();
        fail_page("the page's copy for text recognition: " + reason);
        return end_thread();
    }
    if (StartScan() != 1) {
        scan.Closed();  // a failed start has closed the scan
        driver_failed("starting the scan (StartScan)");
        return end_thread();
    }
    if (ktscan_cli::Session* s = scanner_.Session())
        s->NoteCacheUse("the scan was calibrated for itself only");
    {
        std::lock_guard<std::mutex> lock(mu_);
        scanner_problem_.clear();
        j.started = true;
        if (j.info.state == JobState::Created) j.info.state = JobState::Scanning;
        Touch();
    }
    ktscan_cli::RowConverter convert(j.plan);
    // A resolution the scanner has no mode for is made from the scanned lines as they come.
    ktscan_cli::LineResampler resample(j.plan.driver_pixels, j.plan.image.width,
                                       j.plan.driver_kind == ktscan_cli::PixelKind::Color ? 3 : 1,
                                       j.plan.resample_x, j.plan.resample_y);
    std::vector<uint8_t> line(ds.LineBytes);
    uint32_t written = 0;
    bool encoded = true;
    for (uint32_t y = 0; y < j.plan.driver_lines; ++y) {
        if (j.cancel) break;
        scanner_.BreakLinkAt(static_cast<long>(y));
        if (ReadScan(0, line.data(), ds.LineBytes) != 1) {
            bool lost = false;
            const std::string why = DriverFailure(
                ("reading line " + std::to_string(y + 1) + " (ReadScan)").c_str(), &lost);
            scan.Stop();
            fail(why, lost);
            return end_thread();
        }
        const std::span<const uint8_t> row = j.plan.Resampled() ? resample.Push(line) : line;
        if (!row.empty() && written < j.plan.image.height) {
            ++written;
            const uint8_t* image_row = convert.Convert(row).data();
            if (!writer.WriteRow(image_row)) {
                encoded = false;
                break;
            }
            if (searchable && !spool.Add(image_row)) {
                scan.Stop();
                fail_page("cannot write the page's copy for text recognition: " +
                          std::string(std::strerror(errno)));
                return end_thread();
            }
        }
        std::lock_guard<std::mutex> lock(mu_);
        j.info.lines_done = y + 1;
        Touch();
    }
    scan.Stop();  // the carriage goes home while the last bytes are taken
    if (searchable && encoded && !j.cancel && written == j.plan.image.height) {
        ktscan_cli::PageText words;
        if (!options_.ocr->Recognize(spool, &words, &reason)) {
            fail_page("text recognition: " + reason);
            return end_thread();
        }
        writer.SetPageText(std::move(words));
    }
    const bool complete = !j.cancel && encoded && j.info.lines_done == j.plan.driver_lines &&
                          written == j.plan.image.height && writer.EndPage() && writer.Finish() &&
                          std::fflush(out.get()) == 0;
    if (!complete) {
        // Without a cancel the page's stream failed: nobody took its bytes in time.
        cancelled();
        return end_thread();
    }
    j.pipe.Close();
    // The job holds the scanner until its page is collected (or nobody comes for it).
    if (!j.pipe.WaitDrained(options_.collect_timeout)) {
        cancelled();
        return end_thread();
    }
    bool delivered;
    {
        std::unique_lock<std::mutex> lock(mu_);
        delivered = changed_.wait_for(lock, options_.collect_timeout,
                                      [&] { return Finished(j.info.state); });
    }
    if (!delivered) cancelled();
    end_thread();
}

bool JobTable::UseIdleScanner(const std::function<void()>& use) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ || !scanner_.Session()) return false;
        for (const auto& j : jobs_)
            if (!Finished(j->info.state) || !j->thread_done) return false;
        lent_ = true;
    }
    use();
    {
        std::lock_guard<std::mutex> lock(mu_);
        lent_ = false;
    }
    changed_.notify_all();
    return true;
}

std::shared_ptr<JobTable::Job> JobTable::Lookup(const std::string& id) const {
    for (const auto& j : jobs_)
        if (j->info.id == id) return j;
    return nullptr;
}

bool JobTable::Find(const std::string& id, JobInfo* out) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto j = Lookup(id);
    if (!j) return false;
    *out = j->info;
    return true;
}

std::vector<JobInfo> JobTable::Jobs() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<JobInfo> out;
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) out.push_back((*it)->info);
    return out;
}

bool JobTable::Busy() const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& j : jobs_)
        if (!Finished(j->info.state)) return true;
    return false;
}

JobTable::Claim JobTable::ClaimPage(const std::string& id, std::chrono::milliseconds wait,
                                    std::string* reason) {
    std::unique_lock<std::mutex> lock(mu_);
    auto j = Lookup(id);
    if (!j) return Claim::Unknown;
    changed_.wait_for(lock, wait, [&] { return j->started || Finished(j->info.state); });
    if (j->info.state == JobState::Failed) {
        *reason = j->info.reason;
        return Claim::Failed;
    }
    if (Finished(j->info.state)) return Claim::NoMorePages;
    if (!j->started || j->claimed) return Claim::NotReady;
    j->claimed = true;
    j->info.state = JobState::Delivering;
    Touch();
    return Claim::Ready;
}

bool JobTable::Deliver(const std::string& id, const PageSink& sink) {
    std::shared_ptr<Job> j;
    {
        std::lock_guard<std::mutex> lock(mu_);
        j = Lookup(id);
        if (!j || !j->claimed) return false;
    }
    constexpr size_t kChunk = 64 * 1024;
    std::vector<uint8_t> chunk;
    for (;;) {
        switch (j->pipe.Take(&chunk, kChunk, std::chrono::milliseconds(500))) {
            case PagePipe::Read::Data:
                if (!sink(chunk.data(), chunk.size())) {
                    Cancel(id, "the client went away before the end of the page");
                    return false;
                }
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    j->info.bytes_delivered += chunk.size();
                }
                break;
            case PagePipe::Read::End: {
                std::lock_guard<std::mutex> lock(mu_);
                if (!Finished(j->info.state)) j->info.state = JobState::Done;
                Touch();
                return true;
            }
            case PagePipe::Read::Broken:
                return false;
            case PagePipe::Read::Timeout:
                if (j->cancel) return false;
                break;
        }
    }
}

bool JobTable::Cancel(const std::string& id, const std::string& reason) {
    std::shared_ptr<Job> j;
    {
        std::unique_lock<std::mutex> lock(mu_);
        j = Lookup(id);
        if (!j) return false;
        if (Finished(j->info.state)) return true;
        if (!j->cancel) {
            j->cancel_reason = reason;
            j->cancel = true;
        }
    }
    j->pipe.Break();
    // Back to the caller once the scan has stopped and the carriage is on its way home.
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return Finished(j->info.state); });
    return true;
}

void JobTable::Shutdown() {
    std::vector<std::string> running;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        for (const auto& j : jobs_)
            if (!Finished(j->info.state)) running.push_back(j->info.id);
    }
    for (const auto& id : running) Cancel(id, "the server is ending");
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(mu_);
        worker = std::move(worker_);
    }
    if (worker.joinable()) worker.join();
}

uint64_t JobTable::Version() const {
    std::lock_guard<std::mutex> lock(mu_);
    return version_;
}

uint64_t JobTable::WaitForChange(uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return version_ != seen; });
    return version_;
}

void JobTable::NoteScannerProblem(const std::string& problem) {
    std::lock_guard<std::mutex> lock(mu_);
    scanner_problem_ = problem;
    Touch();
}

std::string JobTable::ScannerProblem() const {
    std::lock_guard<std::mutex> lock(mu_);
    return scanner_problem_;
}

}  // namespace ktscan_serve
