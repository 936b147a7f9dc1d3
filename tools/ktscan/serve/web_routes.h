// The web page beside /eSCL: the page and its files (compiled in), and its JSON endpoints under
// /api (preview, scan, progress as server-sent events, the collected pages and their PDF).
// Everything they start or cancel goes through the job table, as the eSCL handlers do; the
// scanner's front-panel buttons start a scan with the settings the page shows.
//
//   GET  /, /app.js, /style.css, /icon.svg   the page (ETag, no-cache: 304 while unchanged)
//   GET  /api/scanner                 name, glass size in mm, status
//   GET  /api/events                  server-sent events: status, progress (lines, total,
//                                     seconds_left), job (how a job ended, with message and
//                                     advice), pages (the list changed)
//   POST /api/preview                 the whole glass at 75 dpi in colour: raw RGB lines as they
//                                     come (X-Image-Width, X-Image-Height, X-Job)
//   POST /api/scan {settings}         202 {job, lines}: the page comes into the page store
//   PUT  /api/button-settings {settings}   what the scanner's buttons scan with
//   DELETE /api/jobs/ID               cancels (the carriage goes home)
//   GET  /api/pages                   the collected pages, in order
//   GET  /api/pages/ID/thumb?v=TURNS  a JPEG thumbnail;  GET /api/pages/ID/file: the page
//   POST /api/pages/ID/rotate         a quarter turn clockwise;  DELETE /api/pages/ID, /api/pages
//   PUT  /api/pages/order {order: [ID...]}
//   GET  /api/document.pdf            every page as one PDF
// A refusal or failure answers {error, message, advice}: a key, what happened, what to do.
// Requests that change something are refused when a browser says another site sent them.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "page_store.h"
#include "server_context.h"
#include "web_settings.h"

namespace ktscan_serve {

class WebFrontEnd {
  public:
    // Opens the page store in `page_dir` (the user's cache directory by default) and starts
    // watching the scanner's buttons.
    explicit WebFrontEnd(ServerContext& context,
                         const std::string& page_dir = DefaultPageDirectory());
    ~WebFrontEnd();  // stops the button watch and waits for the page being collected
    WebFrontEnd(const WebFrontEnd&) = delete;
    WebFrontEnd& operator=(const WebFrontEnd&) = delete;

    // Adds the page's routes to a listener.
    void Register(httplib::Server& server);

    // How each job came about, for the page's progress events.
    struct Origin {
        std::string kind;    // "preview", "scan" (a collected page) or "escl"
        std::string source;  // "page" or "button"
        std::chrono::steady_clock::time_point first_line{};
        uint32_t first_lines = 0;
    };

  private:
    // Starts a scan that becomes a collected page; false with the HTTP status and the answer.
    bool StartPageScan(const WebScanSettings& settings, const std::string& source, std::string* id,
                       int* status, std::string* answer);
    void Collect(const std::string& id, WebScanSettings settings);
    void WatchButtons();
    std::string StatusJson();
    // Seconds until `job` ends at its pace so far, or < 0 when not known yet.
    double SecondsLeft(const JobInfo& job);
    Origin OriginOf(const std::string& id);
    void Events(httplib::DataSink& sink);

    ServerContext& c_;
    PageStore pages_;
    bool pages_ok_ = false;
    std::string pages_problem_;
    std::mutex mu_;
    std::map<std::string, Origin> origins_;
    WebScanSettings button_settings_;
    std::thread collector_;
    std::thread buttons_;
    std::atomic<bool> stop_{false};
};

}  // namespace ktscan_serve
