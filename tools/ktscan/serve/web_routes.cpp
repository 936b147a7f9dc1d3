/*
 * Serves the web page and its JSON interface, and scans pages when asked by the page or by a
 * scanner button. Both ways meet in StartPageScan, which starts a job and a collector thread that
 * moves the job's data into the page store; downloads are then encoded from the store while they
 * are sent. A preview skips the store and streams its pixels straight to the browser. Each open
 * page follows jobs and pages through Events. The mutex guards the job origins, the button
 * settings and the collector thread, and stop_ ends the loops before the destructor joins the
 * threads.
 */
#include "web_routes.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "buttons.h"
#include "embedded_timing.h"
#include "interrupt.h"
#include "page_image.h"
#include "page_output.h"
#include "web_assets.h"
#include "web_messages.h"

namespace ktscan_serve {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kJson = "application/json";
// How long a collected page's scan may take to start (the first scan calibrates).
constexpr auto kStartWait = std::chrono::seconds(120);
// The pause between two looks at the buttons in WatchButtons, so a stop request is also noticed
// there within about this time.
constexpr auto kButtonPoll = std::chrono::milliseconds(100);
// The least time between two progress events on one stream; the last line of a scan is reported
// without waiting for it.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);
// How long an event stream may stay silent before a ping is written to it.
constexpr auto kEventPing = std::chrono::seconds(15);
constexpr uint32_t kThumbnailPixels = 240;

// The page's own files may be fetched by scripts of this page only; nothing from elsewhere.
constexpr const char* kSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// Every JSON answer made here is marked no-store, because job states and page lists go stale at
// once and a browser must not show an old copy.
void Answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), kJson);
}

// The three keys are the error shape the page gets from all routes; StartPageScan builds the same
// shape as text, because a button press has no response to fill.
void Explain(httplib::Response& res, int status, const Explanation& e) {
    Answer(res, status, {{"error", e.error}, {"message", e.message}, {"advice", e.advice}});
}

// The text completes "There is no ...", so callers pass words such as "such page".
void Missing(httplib::Response& res, const std::string& what) {
    Explain(res, 404, {"not-found", "There is no " + what + ".", "Reload the page."});
}

double Mm(uint32_t units) { return units * 25.4 / 600.0; }

std::string OneDecimal(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);  // the C locale: the tool never sets another
    return text;
}

// The position counts from 1 in the current page order and goes into the file name. The turn count
// is also sent as the version, which gives each rotation its own thumbnail address.
json PageJson(const PageRecord& p, size_t position) {
    // An odd number of quarter turns swaps the sides: an image of 2550 x 3300 with one turn is
    // reported as 3300 x 2550. The area below stays as it was scanned.
    const uint32_t width = p.turns % 2 ? p.image.height : p.image.width;
    const uint32_t height = p.turns % 2 ? p.image.width : p.image.height;
    const char* format = p.format == ktscan_cli::Format::Jpeg   ? "jpeg"
                         : p.format == ktscan_cli::Format::Png  ? "png"
                         : p.format == ktscan_cli::Format::Tiff ? "tiff"
                                                                : "pdf";
    return {
        {"id", p.id},
        {"width", width},
        {"height", height},
        {"dpi", p.image.x_dpi},
        {"mode", p.mode},
        {"format", format},
        {"turns", p.turns},
        {"version", p.turns},
        {"area",
         {{"left", p.area.left},
          {"top", p.area.top},
          {"width", p.area.width},
          {"height", p.area.height}}},
        {"description", p.mode + " · " + std::to_string(p.image.x_dpi) + " dpi · " +
                            OneDecimal(Mm(p.area.width)) + " × " + OneDecimal(Mm(p.area.height)) +
                            " mm" + (p.ocr ? " · searchable" : "")},
        {"ocr", p.ocr},
        {"file_name", PageFileName(p, position)}};
}

// A download encoded while it is sent (chunked), by `write` into a stream.
template <typename Write>
void Stream(httplib::Response& res, const char* type, const std::string& disposition, Write write,
            const char* cache = "no-store") {
    // The provider runs after the route's handler has returned, so everything the writer uses must
    // be held by value or outlive the server. By then the status line is sent, and a failure can
    // only be shown by breaking off the transfer.
    res.set_header("Cache-Control", cache);
    if (!disposition.empty()) res.set_header("Content-Disposition", disposition);
    res.set_chunked_content_provider(type, [write](size_t, httplib::DataSink& sink) {
        ktscan_cli::ByteSink to_client = [&sink](const uint8_t* d, size_t n) {
            return sink.write(reinterpret_cast<const char*>(d), n);
        };
        // The stream keeps a pointer to to_client, which therefore has to live until fclose below.
        FILE* out = OpenSinkStream(&to_client);
        if (!out) return false;
        std::string error;
        const bool ok = write(out, &error);
        // Closing pushes the last buffered bytes through the sink, so it must come before
        // sink.done(), and its result counts as much as the writer's.
        const bool flushed = std::fclose(out) == 0;
        if (!ok) std::fprintf(stderr, "ktscan serve: a download failed: %s\n", error.c_str());
        if (!ok || !flushed) return false;  // the connection ends without the last chunk
        sink.done();
        return true;
    });
}

const char* MimeOf(ktscan_cli::Format f) {
    // There is no default case, so a compiler that warns about unhandled enum values points here
    // when a format is added.
    switch (f) {
        case ktscan_cli::Format::Jpeg:
            return "image/jpeg";
        case ktscan_cli::Format::Png:
            return "image/png";
        case ktscan_cli::Format::Tiff:
            return "image/tiff";
        case ktscan_cli::Format::Pdf:
            return "application/pdf";
        case ktscan_cli::Format::Pnm:
            break;
    }
    return "image/x-portable-anymap";
}

// The anymap's pixels only: strips its header as the bytes pass.
struct HeaderStrip {
    // Holds the bytes seen until the header is complete; the pixels are never copied into a buffer
    // of their own, Pass returns pointers into the caller's chunk.
    std::string head;
    bool done = false;
    // The bytes of [data, data + size) after the header, once it has passed.
    std::pair<const uint8_t*, size_t> Pass(const uint8_t* data, size_t size) {
        if (done) return {data, size};
        const size_t before = head.size();
        head.append(reinterpret_cast<const char*>(data), size);
        size_t header = 0;
        if (!AnymapHeaderSize(reinterpret_cast<const uint8_t*>(head.data()), head.size(), &header))
            return {data, 0};
        done = true;
        // Only the part of the header that lies in this chunk is skipped. With a header of 15
        // bytes and chunks of 10 and 20, the first call returns nothing; in the second, before is
        // 10, so 5 bytes are skipped and 15 returned. The header cannot end before this chunk, or
        // the earlier call would have found it.
        return {data + (header - before), size - (header - before)};
    }
};

// A request that changes something comes from this server's own page: a browser names the page
// that sent it (Origin), and another site's page in the user's browser must not start scans or
// remove pages. Clients that are not browsers send no Origin.
bool SameOrigin(const httplib::Request& req) {
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    for (const char* scheme : {"http://", "https://"})
        if (origin.rfind(scheme, 0) == 0)
            return origin.substr(std::strlen(scheme)) == req.get_header_value("Host");
    return false;
}

// Wraps the POST, PUT and DELETE routes below, so the check runs before the handler touches
// anything. The GET routes only read and go without it; a new route that changes state needs this
// wrapper.
httplib::Server::Handler FromThisPage(httplib::Server::Handler handler) {
    return [handler](const httplib::Request& req, httplib::Response& res) {
        if (!SameOrigin(req))
            return Explain(res, 403,
                           {"origin", "This request came from another site's page.",
                            "Open the scanner's own page and use it there."});
        handler(req, res);
    };
}

}  // namespace

WebFrontEnd::WebFrontEnd(ServerContext& context, const std::string& page_dir) : c_(context) {
    // A page store that cannot be opened does not stop the server: previews still work, and
    // StartPageScan refuses page scans with the problem kept here.
    pages_ok_ = pages_.Open(page_dir, {}, &pages_problem_);
    if (!pages_ok_)
        std::fprintf(stderr, "ktscan serve: the web page cannot keep pages: %s\n",
                     pages_problem_.c_str());
    // What a button press scans until the page sends its own settings. They live in memory only,
    // so a restart comes back to these.
    button_settings_.ticket.format = ktscan_cli::Format::Pnm;
    button_settings_.mode = "Colour";
    // Started last, because the thread reads the page store's state and the button settings, which
    // are written above without the lock.
    buttons_ = std::thread([this] { WatchButtons(); });
}

WebFrontEnd::~WebFrontEnd() {
    // The order matters. The button thread goes first, since it can still start a new collector,
    // and it is joined without the lock, since it takes the lock itself. After that no button can
    // replace the collector, and Collect never takes the lock, so joining it while holding the
    // lock cannot block forever.
    stop_ = true;
    if (buttons_.joinable()) buttons_.join();
    std::lock_guard lock(mu_);
    if (collector_.joinable()) collector_.join();
}

WebFrontEnd::Origin WebFrontEnd::OriginOf(const std::string& id) {
    std::lock_guard lock(mu_);
    const auto it = origins_.find(id);
    // A job with no entry was not started by the page or a button, so it is reported as "escl".
    // The lookup adds no entry.
    return it == origins_.end() ? Origin{"escl", "", {}, 0} : it->second;
}

// Estimates the time left from the lines read since the job was first seen moving, or returns -1
// while there is nothing to measure. The starting point is kept with the job's origin, so all
// event streams share it.
double WebFrontEnd::SecondsLeft(const JobInfo& job) {
    std::lock_guard lock(mu_);
    Origin& o = origins_[job.id];
    if (o.kind.empty()) o.kind = "escl";
    const auto now = Clock::now();
    if (job.lines_done == 0) return -1;
    // The clock starts at the first look that finds lines, not at the start of the job, so warming
    // up and calibration do not make the scan look slower than it is.
    if (o.first_lines == 0) {
        o.first_lines = job.lines_done;
        o.first_line = now;
        return -1;
    }
    const uint32_t since = job.lines_done - o.first_lines;
    const double seconds = std::chrono::duration<double>(now - o.first_line).count();
    // No line since the starting point would divide by zero, and a span under 0.2 seconds gives a
    // wild rate.
    if (since == 0 || seconds < 0.2) return -1;
    // The rate so far is carried on to the rest: first seen at 100 lines, and 2 seconds later at
    // 300 of 1100, gives 800 * 2 / 200 = 8 seconds.
    return (job.lines_total - job.lines_done) * seconds / since;
}

// The first unfinished job decides, so a running scan hides an older scanner problem. The result
// is text because Events compares it with the last one sent.
std::string WebFrontEnd::StatusJson() {
    for (const JobInfo& j : c_.jobs.Jobs())
        if (!Finished(j.state)) {
            const Explanation busy = ExplainBusy();
            return json{{"state", "busy"}, {"job", j.id}, {"message", busy.message}}.dump();
        }
    const std::string problem = c_.jobs.ScannerProblem();
    if (!problem.empty()) {
        const Explanation e = ExplainFailure(problem);
        return json{{"state", "problem"}, {"message", e.message + " " + e.advice}}.dump();
    }
    return json{{"state", "idle"}, {"message", "Ready."}}.dump();
}

// Starts a scan whose page goes into the store. On true the id names the new job; on false the
// status and the answer hold an HTTP status and a JSON body, which the route sends and the button
// thread prints.
bool WebFrontEnd::StartPageScan(const WebScanSettings& settings, const std::string& source,
                                std::string* id, int* status, std::string* answer) {
    const auto refuse = [&](int code, const Explanation& e) {
        *status = code;
        *answer = json{{"error", e.error}, {"message", e.message}, {"advice", e.advice}}.dump();
        return false;
    };
    if (!pages_ok_)
        return refuse(503, {"no-pages", "The server cannot keep pages: " + pages_problem_ + ".",
                            "Check the server's cache directory, then restart ktscan serve."});
    ktscan_cli::PagePlan plan;
    std::string error;
    // The plan is made here only to learn the size of the image; the job is started from the
    // ticket itself.
    if (!PlanTicket(settings.ticket, &plan, &error))
        return refuse(409, {"settings", "These settings cannot be scanned: " + error + ".",
                            "Choose a larger area or other settings."});
    std::string why;
    // Asked before the job starts, so that a full store costs no scan. The cast makes the product
    // 64 bits wide, so a large page does not wrap around and seem small.
    if (!pages_.Room(uint64_t(plan.image.LineBytes()) * plan.image.height + 64, &why))
        return refuse(507, {"full", why,
                            "Download the PDF and remove pages (or all of them), then scan "
                            "again."});
    // Held from before the job starts until its origin and collector are in place. An event stream
    // that sees the new job waits in OriginOf meanwhile and does not report it as "escl".
    std::lock_guard lock(mu_);
    switch (c_.jobs.StartJob(settings.ticket, id, &error)) {
        case JobTable::Start::Started:
            break;
        case JobTable::Start::Busy:
            return refuse(503, ExplainBusy());
        case JobTable::Start::Refused:
            return refuse(409, {"settings", "These settings cannot be scanned: " + error + ".",
                                "Choose a larger area or other settings."});
        case JobTable::Start::Stopping:
            return refuse(503, {"stopping", "The server is stopping.",
                                "Start ktscan serve again, then reload the page."});
    }
    origins_[*id] = Origin{"scan", source, {}, 0};
    // The last page's collector has ended with its job (the table ran this one only after).
    if (collector_.joinable()) collector_.join();
    // The thread gets its own copies of the id and the settings, since the caller's may be gone
    // before the scan ends. Assigning to a thread that is still joinable would end the program,
    // hence the join just before.
    collector_ = std::thread([this, job = *id, settings] { Collect(job, settings); });
    return true;
}

// Takes the page of job `id` into the page store.
void WebFrontEnd::Collect(const std::string& id, WebScanSettings settings) {
    std::string reason;
    const auto deadline = Clock::now() + kStartWait;
    JobTable::Claim claim;
    // Asked again in steps of two seconds, so that a stopping server is noticed long before the
    // full wait is over.
    while ((claim = c_.jobs.ClaimPage(id, std::chrono::seconds(2), &reason)) ==
               JobTable::Claim::NotReady &&
           Clock::now() < deadline && !stop_) {
    }
    if (claim != JobTable::Claim::Ready) {
        // Nobody else will collect this page, so a job that never became ready is cancelled here
        // rather than left waiting for a reader.
        if (claim == JobTable::Claim::NotReady) c_.jobs.Cancel(id, "the scan did not start");
        return;  // failed or cancelled: the job says why
    }
    PageFile file;
    std::string error;
    // Made only once the page is ready, so a scan that fails early creates no file. If it cannot
    // be made, the job is cancelled because its data has nowhere to go.
    if (!pages_.Create(&file, &error)) {
        std::fprintf(stderr, "ktscan serve: %s\n", error.c_str());
        c_.jobs.Cancel(id, error);
        return;
    }
    if (!c_.jobs.Deliver(id, [&](const uint8_t* d, size_t n) { return file.Write(d, n); })) return;
    JobInfo job;
    c_.jobs.Find(id, &job);
    PageRecord record;
    record.image.x_dpi = settings.ticket.resolution;
    // The format chosen for downloads, which sets the content type in the file route; it is kept
    // apart from the format in the ticket that the scan ran with.
    record.format = settings.format;
    record.jpeg_quality = settings.jpeg_quality;
    record.area = settings.ticket.area;
    record.mode = settings.mode;
    record.ocr = settings.ocr;
    // At this point the job has already delivered its data, so a page that cannot be kept shows up
    // only in the server's log.
    if (!pages_.Keep(&file, record, &error))
        std::fprintf(stderr, "ktscan serve: the page of job %s is lost: %s\n", id.c_str(),
                     error.c_str());
}

void WebFrontEnd::WatchButtons() {
    std::unique_ptr<ktscan_cli::ButtonWatch> watch;
    // After the buttons failed (the scanner went away), they are prepared again only once a
    // job has run since: a job opens the scanner anew.
    uint64_t failed_at = 0;
    // While this is set, the loop compares the table's version with failed_at and leaves the
    // scanner alone as long as they are equal.
    bool failed = false;
    while (!stop_ && !ktscan_cli::Interrupted()) {
        // A wait the driver's clock does not see (this thread calls the driver).
        ktscan_cli::WaitOutsideDriver([] { std::this_thread::sleep_for(kButtonPoll); });
        if (failed && c_.jobs.Version() == failed_at) continue;
        failed = false;
        int button = 0;
        auto result = ktscan_cli::ButtonWatch::Result::NotPressed;
        // Only while no job runs: the driver serves one call at a time, and a scan's calls
        // must never find it held by a look at the buttons.
        const bool looked = c_.jobs.UseIdleScanner([&] {
            // Prepared at the first look and inside the callback, because preparing the buttons
            // talks to the driver as well and needs the same idle scanner.
            if (!watch) watch = ktscan_cli::ButtonWatch::Start();
            result = watch ? watch->Look(&button) : ktscan_cli::ButtonWatch::Result::Failed;
        });
        // A job is running, so a press made now is not looked at; the next round tries again.
        if (!looked) continue;
        if (result == ktscan_cli::ButtonWatch::Result::Failed) {
            watch.reset();
            failed = true;
            // Read after the callback has returned, so that only changes from here on allow
            // another attempt.
            failed_at = c_.jobs.Version();
            continue;
        }
        if (result != ktscan_cli::ButtonWatch::Result::Pressed) continue;
        WebScanSettings settings;
        {
            // Copied in a block of its own, because StartPageScan takes the same lock and would
            // block if it were still held here.
            std::lock_guard lock(mu_);
            settings = button_settings_;
        }
        std::string id, answer;
        int status = 0;
        if (StartPageScan(settings, "button", &id, &status, &answer))
            std::fprintf(stderr, "ktscan serve: button %d: scanning a page (job %s)\n", button,
                         id.c_str());
        else
            std::fprintf(stderr, "ktscan serve: button %d: no scan: %s\n", button, answer.c_str());
    }
}

// Runs for as long as one client listens, and returns when a write fails, the client has gone or
// the server stops. What was already reported is kept in local variables, so each stream starts
// afresh and none depends on another's pace.
void WebFrontEnd::Events(httplib::DataSink& sink) {
    const auto send = [&](const char* event, const std::string& data) {
        // An event ends at the blank line, so the data must be a single line. The JSON is dumped
        // without indentation and with newlines in strings escaped, which keeps it so.
        const std::string text = std::string("event: ") + event + "\ndata: " + data + "\n\n";
        return sink.write(text.data(), text.size());
    };
    // The version is unsigned, so even at 0 the subtraction gives a value that differs from the
    // current one.
    uint64_t seen = c_.jobs.Version() - 1;  // the first look reports everything
    // Starts at the current version, so existing pages cause no event; a client has to fetch the
    // list once by itself.
    uint64_t pages_seen = pages_.Version();
    std::string last_status;
    std::map<std::string, uint32_t> running;  // jobs not finished at the last look, their lines
    std::set<std::string> ended;              // finished jobs whose end was reported or was old
    // Jobs that ended before this client connected are old news, and are marked as reported so
    // that their failures are not announced again.
    for (const JobInfo& j : c_.jobs.Jobs())
        if (Finished(j.state)) ended.insert(j.id);
    auto last_progress = Clock::time_point{};
    auto last_write = Clock::now();
    while (!stop_ && !ktscan_cli::Interrupted() && sink.is_writable()) {
        // The limit of half a second lets the loop also look at the page store, the ping time and
        // the stop flags while no job changes.
        const uint64_t now_seen = c_.jobs.WaitForChange(seen, std::chrono::milliseconds(500));
        bool wrote = false;
        if (now_seen != seen) {
            seen = now_seen;
            const std::string status = StatusJson();
            // The table's version also moves with a scan's progress, while the status mostly stays
            // the same, so it is sent only when its text differs.
            if (status != last_status) {
                if (!send("status", status)) return;
                last_status = status;
                wrote = true;
            }
            // Built anew at each look, so jobs that have ended or left the table drop out of the
            // map by themselves.
            std::map<std::string, uint32_t> still;
            for (const JobInfo& j : c_.jobs.Jobs()) {
                const auto was = running.find(j.id);
                if (!Finished(j.state)) {
                    still[j.id] = j.lines_done;
                    // The map holds the lines last reported. If 100 were reported and 140 are read
                    // before the next event is due, 100 is kept, so the next look still sees a
                    // move and sends the newer count.
                    const bool moved = was == running.end() || was->second != j.lines_done;
                    const bool due = Clock::now() - last_progress >= kProgressEvery ||
                                     j.lines_done == j.lines_total;
                    if (moved && due) {
                        const Origin o = OriginOf(j.id);
                        const double left = SecondsLeft(j);
                        json p = {{"job", j.id},
                                  {"kind", o.kind},
                                  {"source", o.source},
                                  {"lines", j.lines_done},
                                  {"total", j.lines_total}};
                        // An unknown time goes out as null, so the page need not know about the
                        // -1.
                        p["seconds_left"] = left >= 0 ? json(left) : json(nullptr);
                        if (!send("progress", p.dump())) return;
                        last_progress = Clock::now();
                        wrote = true;
                    } else if (was != running.end()) {
                        still[j.id] = was->second;  // not reported yet
                    }
                } else if (ended.insert(j.id).second) {
                    // Also a job that ended between two looks, never seen running.
                    json e = {{"job", j.id}, {"state", JobStateName(j.state)}};
                    if (j.state == JobState::Failed) {
                        // The reason is the job table's raw text; the page gets the explained
                        // form, with the same keys as a refused request.
                        const Explanation x = ExplainFailure(j.reason);
                        e["error"] = x.error;
                        e["message"] = x.message;
                        e["advice"] = x.advice;
                    }
                    if (!send("job", e.dump())) return;
                    wrote = true;
                }
            }
            running = std::move(still);
            // Ids the table has dropped cannot turn up in its list again as finished jobs, so
            // forgetting them is harmless. Those still listed must stay, or their end would be
            // reported twice.
            if (ended.size() > 64) {  // keep only the jobs the table still lists
                std::set<std::string> listed;
                for (const JobInfo& j : c_.jobs.Jobs())
                    if (ended.count(j.id)) listed.insert(j.id);
                ended = std::move(listed);
            }
        }
        const uint64_t pages_now = pages_.Version();
        if (pages_now != pages_seen) {
            pages_seen = pages_now;
            if (!send("pages", "{}")) return;
            wrote = true;
        }
        if (wrote) {
            // Any event proves the connection as well as a ping does, so it restarts the ping
            // time.
            last_write = Clock::now();
        } else if (Clock::now() - last_write >= kEventPing) {
            // A line that starts with a colon is a comment in an event stream, and browsers skip
            // it. The 8 counts its characters, both newlines included.
            if (!sink.write(": ping\n\n", 8)) return;  // finds a client that went away
            last_write = Clock::now();
        }
    }
}

// The handlers keep a pointer to this object and the assets by reference, so the server must have
// stopped handling requests before either goes away.
void WebFrontEnd::Register(httplib::Server& server) {
    // The page and its files, with entity tags: a browser asks again each time (no-cache) and
    // gets 304 while the binary is the same.
    for (const WebAsset& asset : WebAssets()) {
        const auto serve = [&asset](const httplib::Request& req, httplib::Response& res) {
            res.set_header("ETag", std::string(asset.etag));
            res.set_header("Cache-Control", "no-cache");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Content-Security-Policy", kSecurityPolicy);
            res.set_header("Referrer-Policy", "no-referrer");
            // The tag is compared as a whole, quotes included. The headers are set before this, so
            // a 304 carries the same policy as the full answer.
            if (req.get_header_value("If-None-Match") == asset.etag) {
                res.status = 304;
                return;
            }
            // The body goes with its size because a view need not end in a null byte, and the type
            // is copied into a string first for the same reason.
            res.set_content(asset.body.data(), asset.body.size(), std::string(asset.type).c_str());
        };
        server.Get(std::string(asset.path), serve);
        // Registered twice with the same handler, so "/" and "/index.html" share one tag and one
        // set of headers.
        if (asset.path == "/index.html") server.Get("/", serve);
    }

    server.Get("/api/scanner", [this](const httplib::Request&, httplib::Response& res) {
        Answer(res, 200,
               {{"name", c_.identity.make_and_model},
                {"glass_width_mm", Mm(ktscan_cli::kAreaWidthUnits)},
                {"glass_height_mm", Mm(ktscan_cli::kAreaHeightUnits)},
                {"status", json::parse(StatusJson())}});
    });

    server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        // Asks a buffering reverse proxy to pass each event on at once instead of collecting them.
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider("text/event-stream",
                                         [this](size_t, httplib::DataSink& sink) {
                                             // Blocks until the client leaves, so each open page
                                             // holds one of the server's worker threads.
                                             Events(sink);
                                             return false;  // the stream ends with the connection
                                         });
    });

    server.Post(
        "/api/preview", FromThisPage([this](const httplib::Request&, httplib::Response& res) {
            std::string id, error;
            // A preview runs as an ordinary job and so competes with page scans and other clients
            // for the scanner.
            switch (c_.jobs.StartJob(PreviewTicket(), &id, &error)) {
                case JobTable::Start::Started:
                    break;
                case JobTable::Start::Busy:
                    return Explain(res, 503, ExplainBusy());
                case JobTable::Start::Refused:
                    return Explain(res, 409, ExplainFailure(error));
                case JobTable::Start::Stopping:
                    return Explain(res, 503,
                                   {"stopping", "The server is stopping.",
                                    "Start ktscan serve again, then reload the page."});
            }
            {
                std::lock_guard lock(mu_);
                origins_[id] = Origin{"preview", "page", {}, 0};
            }
            std::string reason;
            JobTable::Claim claim;
            const auto deadline = Clock::now() + kStartWait;
            // The answer is held back until the page is ready, because the headers need the image
            // size, and a failure can still get a proper status.
            while ((claim = c_.jobs.ClaimPage(id, std::chrono::seconds(2), &reason)) ==
                       JobTable::Claim::NotReady &&
                   Clock::now() < deadline && !stop_) {
            }
            // A failed job has a reason worth explaining; any other outcome but a ready page is
            // answered as a cancelled preview.
            if (claim == JobTable::Claim::Failed) return Explain(res, 503, ExplainFailure(reason));
            if (claim != JobTable::Claim::Ready) {
                c_.jobs.Cancel(id, "the preview did not start");
                return Explain(
                    res, 503,
                    {"cancelled", "The preview was cancelled.", "Press Preview to try again."});
            }
            JobInfo job;
            c_.jobs.Find(id, &job);
            res.set_header("X-Job", id);
            // The anymap header is cut from the body, so these two headers are the only place
            // where the browser learns the size of the pixels.
            res.set_header("X-Image-Width", std::to_string(job.image.width));
            res.set_header("X-Image-Height", std::to_string(job.image.height));
            res.set_header("Cache-Control", "no-store");
            // Shared by the two callbacks below, which the server stores separately: the first
            // sets it after the last byte, the second reads it when the response is released,
            // however it ended.
            auto complete = std::make_shared<bool>(false);
            res.set_chunked_content_provider(
                "application/octet-stream",
                [this, id, complete](size_t, httplib::DataSink& sink) {
                    HeaderStrip strip;
                    const bool ok = c_.jobs.Deliver(id, [&](const uint8_t* d, size_t n) {
                        const auto [pixels, size] = strip.Pass(d, n);
                        // A chunk that is all header must not be written as an empty piece, since
                        // a chunk of length zero marks the end in chunked transfer. A failed write
                        // returns false, which stops the delivery.
                        return size == 0 || sink.write(reinterpret_cast<const char*>(pixels), size);
                    });
                    if (!ok) return false;
                    *complete = true;
                    sink.done();
                    return true;
                },
                [this, id, complete](bool) {
                    // Without this, a browser that leaves in the middle of a preview would leave
                    // the scanner busy with a job nobody reads.
                    if (!*complete)
                        c_.jobs.Cancel(id, "the page went away before the preview ended");
                });
        }));

    server.Post(
        "/api/scan", FromThisPage([this](const httplib::Request& req, httplib::Response& res) {
            WebScanSettings settings;
            std::string error, id, answer;
            if (!ReadWebScanSettings(req.body, &settings, &error))
                return Explain(res, 400,
                               {"settings", "The settings were not understood: " + error + ".",
                                "Reload the page."});
            int status = 0;
            if (!StartPageScan(settings, "page", &id, &status, &answer)) {
                res.status = status;
                res.set_header("Cache-Control", "no-store");
                // The only refusals with this status are a busy scanner, a stopping server and a
                // store that did not open.
                if (status == 503) res.set_header("Retry-After", "5");
                return res.set_content(answer, kJson);
            }
            JobInfo job;
            c_.jobs.Find(id, &job);
            // 202 because the scan has only been accepted: its progress and its end come through
            // the event stream under this job id.
            Answer(res, 202, {{"job", id}, {"lines", job.lines_total}});
        }));

    server.Put("/api/button-settings",
               FromThisPage([this](const httplib::Request& req, httplib::Response& res) {
                   WebScanSettings settings;
                   std::string error;
                   if (!ReadWebScanSettings(req.body, &settings, &error))
                       return Explain(
                           res, 400,
                           {"settings", "The settings were not understood: " + error + ".",
                            "Reload the page."});
                   // Taken only after the settings were read in full, so a bad request leaves the
                   // old ones in place. A press copies them under the same lock and gets either
                   // the old or the new set, never a mixture.
                   std::lock_guard lock(mu_);
                   button_settings_ = settings;
                   Answer(res, 200, json::object());
               }));

    server.Delete(R"(/api/jobs/([0-9a-f]{1,64}))",
                  FromThisPage([this](const httplib::Request& req, httplib::Response& res) {
                      // The job's end also reaches the open pages through their event streams, so
                      // the answer needs no details.
                      if (!c_.jobs.Cancel(req.matches[1], "cancelled on the web page"))
                          return Missing(res, "such scan");
                      Answer(res, 200, json::object());
                  }));

    server.Get("/api/pages", [this](const httplib::Request&, httplib::Response& res) {
        json list = json::array();
        size_t position = 0;
        // Counted from 1, in the order of the list, so the names shown here agree with those in
        // the file route.
        for (const PageRecord& p : pages_.List()) list.push_back(PageJson(p, ++position));
        Answer(res, 200, {{"pages", list}});
    });

    // Looks up a page and its place in the current order. It captures only the pointer to this
    // object, so the routes below can keep copies of it.
    const auto find = [this](const std::string& id, StoredPage* page, size_t* position) {
        size_t n = 0;
        for (const PageRecord& p : pages_.List()) {
            ++n;
            if (p.id == id) {
                *position = n;
                // The list is a snapshot, and the page may have been removed since; the second
                // lookup then fails and the route answers 404.
                return pages_.Find(id, &page->record, &page->path);
            }
        }
        return false;
    };

    server.Get(R"(/api/pages/([0-9a-f]{16})/thumb)",
               [find](const httplib::Request& req, httplib::Response& res) {
                   StoredPage page;
                   size_t position = 0;
                   if (!find(req.matches[1], &page, &position)) return Missing(res, "such page");
                   // Each turn has its own address (?v=), so a thumbnail never changes under one.
                   Stream(
                       res, "image/jpeg", "",
                       [page](FILE* out, std::string* error) {
                           return WriteThumbnail(page, kThumbnailPixels, out, error);
                       },
                       "private, max-age=86400");
               });

    server.Get(R"(/api/pages/([0-9a-f]{16})/file)",
               [this, find](const httplib::Request& req, httplib::Response& res) {
                   StoredPage page;
                   size_t position = 0;
                   if (!find(req.matches[1], &page, &position)) return Missing(res, "such page");
                   // The writer gets its own copy of the page, because the local one is gone when
                   // the body is sent. The name is built now, from the position at the time of the
                   // request.
                   Stream(res, MimeOf(page.record.format),
                          "attachment; filename=\"" + PageFileName(page.record, position) + "\"",
                          [page, ocr = c_.ocr](FILE* out, std::string* error) {
                              return WritePage(page, out, ocr, error);
                          });
               });

    server.Post(R"(/api/pages/([0-9a-f]{16})/rotate)",
                FromThisPage([this](const httplib::Request& req, httplib::Response& res) {
                    if (!pages_.Rotate(req.matches[1])) return Missing(res, "such page");
                    Answer(res, 200, json::object());
                }));

    server.Delete(R"(/api/pages/([0-9a-f]{16}))",
                  FromThisPage([this](const httplib::Request& req, httplib::Response& res) {
                      if (!pages_.Remove(req.matches[1])) return Missing(res, "such page");
                      Answer(res, 200, json::object());
                  }));

    server.Delete("/api/pages",
                  FromThisPage([this](const httplib::Request&, httplib::Response& res) {
                      pages_.Clear();
                      Answer(res, 200, json::object());
                  }));

    server.Put("/api/pages/order",
               FromThisPage([this](const httplib::Request& req, httplib::Response& res) {
                   // With exceptions turned off, a malformed body gives a value that is no object.
                   // The list of ids then stays empty and the request ends in the same 409 as an
                   // outdated order.
                   const json j = json::parse(req.body, nullptr, false);
                   std::vector<std::string> ids;
                   if (j.is_object() && j.contains("order") && j.at("order").is_array())
                       for (const json& id : j.at("order"))
                           if (id.is_string()) ids.push_back(id.get<std::string>());
                   if (ids.empty() || !pages_.Reorder(ids))
                       return Explain(res, 409,
                                      {"order", "The pages changed meanwhile.",
                                       "Look at the pages again and move the page once more."});
                   Answer(res, 200, json::object());
               }));

    server.Get("/api/document.pdf", [this](const httplib::Request&, httplib::Response& res) {
        std::vector<StoredPage> pages;
        // Follows the list, so the document has the page order the user sees. A page removed
        // between the two calls is left out rather than failing the whole document.
        for (const PageRecord& r : pages_.List()) {
            StoredPage p;
            if (pages_.Find(r.id, &p.record, &p.path)) pages.push_back(p);
        }
        // Checked before streaming starts, while the status can still be set to 404.
        if (pages.empty())
            return Explain(
                res, 404,
                {"no-pages", "There are no pages yet.", "Scan a page first; each scan adds one."});
        Stream(res, "application/pdf", "attachment; filename=\"scan.pdf\"",
               [pages, ocr = c_.ocr](FILE* out, std::string* error) {
                   return WriteDocument(pages, out, ocr, error);
               });
    });
}

}  // namespace ktscan_serve
