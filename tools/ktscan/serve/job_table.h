// The server's jobs: the one place where scans are started, followed and cancelled, for every
// front end (the eSCL handlers, the web page's endpoints, the scanner's buttons), so their
// rules are written once: one job at a time (a second start is refused as busy), cancel on
// request or when the collecting client goes away, and release of a job nobody collects.
//
// A job's life: Created (accepted, the scanner is being set up) -> Scanning (lines come off the
// scanner and are encoded) -> Delivering (a client is receiving the page) -> Done; or Cancelled
// (by Cancel(), a client that went away, nobody collecting in time, the server's end) or Failed
// (the scanner or the encoder failed; the reason is kept). Each job scans one page.
//
// How a front end uses it:
//   std::string id, reason;
//   if (table.StartJob(ticket, &id, &reason) != JobTable::Start::Started) ... busy / refused
//   // follow it: lines done of total, state, the image's size
//   JobInfo info; table.Find(id, &info);    info.lines_done, info.lines_total, info.state
//   // or wait for the next change of any job (progress events):
//   uint64_t v = table.Version(); v = table.WaitForChange(v, std::chrono::seconds(10));
//   // stream its page: claim it first (which also tells the HTTP status to answer), then
//   // deliver it (blocks until the page is out; `sink` gets the encoded bytes in order and
//   // returns false when its client has gone, which cancels the job):
//   if (table.ClaimPage(id, std::chrono::seconds(15), &reason) == JobTable::Claim::Ready)
//       table.Deliver(id, sink);   // else NotReady (503) / NoMorePages, Unknown (404) / Failed
//   table.Cancel(id);
// The scanning itself runs on a thread of the table, one line at a time into the same image
// writers `ktscan scan` uses, and through a bounded pipe to the collecting client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image_info.h"
#include "options.h"
#include "page_ocr.h"
#include "scan_ticket.h"
#include "scanner_host.h"

namespace ktscan_serve {

enum class JobState { Created, Scanning, Delivering, Done, Cancelled, Failed };
const char* JobStateName(JobState state);  // "created", "scanning", ...
inline bool Finished(JobState s) {
    return s == JobState::Done || s == JobState::Cancelled || s == JobState::Failed;
}

// A job as the front ends see it (a copy).
struct JobInfo {
    std::string id;    // the job's name in URLs (random hex)
    std::string uuid;  // urn:uuid form for the eSCL documents
    JobState state = JobState::Created;
    ScanTicket ticket;
    ktscan_cli::ImageInfo image;  // the page's size and kind as delivered
    uint32_t lines_done = 0, lines_total = 0;
    uint64_t bytes_delivered = 0;
    std::string reason;  // why it failed or was cancelled
    std::chrono::steady_clock::time_point created;
};

// Receives encoded bytes of a page; false when they could not be passed on.
using PageSink = std::function<bool(const uint8_t* data, size_t size)>;

struct JobTableOptions {
    // A job whose page nobody takes (no byte moves) for this long is cancelled and the
    // scanner released; a finished job stays listed this long.
    std::chrono::milliseconds collect_timeout{60000};
    std::chrono::milliseconds keep_finished{300000};
    size_t pipe_bytes = 256 * 1024;
    int jpeg_quality = 85;
    // application/pdf pages carry the words recognised on them (null: image only).
    PageOcr* ocr = nullptr;
};

class JobTable {
  public:
    JobTable(ScannerHost& scanner, JobTableOptions options);
    ~JobTable();  // cancels the running job and waits for its scan to stop
    JobTable(const JobTable&) = delete;
    JobTable& operator=(const JobTable&) = delete;

    enum class Start { Started, Busy, Refused, Stopping };
    // Starts a job for `ticket`; Busy while another job is not finished, Refused (with the
    // reason in `error`) for a ticket that plans no page, Stopping once the server is ending.
    Start StartJob(const ScanTicket& ticket, std::string* id, std::string* error);

    bool Find(const std::string& id, JobInfo* out) const;
    std::vector<JobInfo> Jobs() const;  // newest first
    // True while a job is not finished.
    bool Busy() const;

    enum class Claim { Ready, NotReady, NoMorePages, Failed, Unknown };
    // Whether the page of `id` can be delivered now: waits up to `wait` for its scan to start.
    // Failed: the scanner failed (`reason`); NoMorePages: delivered or cancelled already, or
    // being delivered to another client; NotReady: still setting up.
    Claim ClaimPage(const std::string& id, std::chrono::milliseconds wait, std::string* reason);
    // Streams the page of `id`, claimed by ClaimPage, to `sink` until its end (false at once
    // for a page not claimed). True when the whole page went out;
    // false when the client went away or the scan failed (the job is then cancelled or failed).
    bool Deliver(const std::string& id, const PageSink& sink);

    // Cancels `id`: the scan stops and the carriage goes home. False for an unknown id; a
    // finished job stays as it was (true).
    bool Cancel(const std::string& id, const std::string& reason = "cancelled by the client");
    // Cancels whatever runs and refuses new jobs (the server is ending); waits for the scan to
    // stop.
    void Shutdown();

    // A counter that moves on every change of any job (state or lines); WaitForChange returns
    // once it differs from `seen` or after `timeout`.
    uint64_t Version() const;
    uint64_t WaitForChange(uint64_t seen, std::chrono::milliseconds timeout) const;

    // Runs `use` while no job runs and no job's thread holds the scanner, with the scanner open
    // (the web page looks at the scanner's buttons so); a job started meanwhile waits until
    // `use` returns. False, without calling `use`, while a job runs or before the scanner was
    // opened.
    bool UseIdleScanner(const std::function<void()>& use);

    // What went wrong with the scanner at the last attempt, or "" (it works, as far as known).
    std::string ScannerProblem() const;
    // Records a problem found outside a job (the scanner did not open at the server's start).
    void NoteScannerProblem(const std::string& problem);

    struct Job;

  private:
    void Run(std::shared_ptr<Job> job);
    void Touch();  // under mu_: a change to report
    void Forget(std::chrono::steady_clock::time_point now);
    std::shared_ptr<Job> Lookup(const std::string& id) const;
    void Finish(Job& job, JobState state, const std::string& reason);

    ScannerHost& scanner_;
    const JobTableOptions options_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<Job>> jobs_;  // newest last
    std::thread worker_;
    uint64_t version_ = 0;
    bool stopping_ = false;
    bool lent_ = false;  // UseIdleScanner has the scanner
    std::string scanner_problem_;
};

}  // namespace ktscan_serve
