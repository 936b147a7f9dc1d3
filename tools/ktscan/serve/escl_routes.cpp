/*
 * Turns eSCL requests into calls on the job table and its results into HTTP statuses. A request
 * first passes the pre-routing handler, which checks the client's address and then the method
 * against kRoutes, and only then reaches its route. A scan goes through POST ScanJobs, which
 * answers with the job's Location, and then GET NextDocument, which claims the page and streams
 * it. The handlers share the one ServerContext by reference, so it must outlive the server. Errors
 * are plain text, with Retry-After where trying again makes sense.
 */
#include "escl_routes.h"

#include <cstring>
#include <memory>
#include <regex>

#include "scan_settings.h"

namespace ktscan_serve {
namespace {

constexpr char kXml[] = "text/xml";
constexpr char kText[] = "text/plain; charset=utf-8";
// How long NextDocument waits for a job's scan to start before answering 503.
constexpr auto kStartWait = std::chrono::seconds(15);

// The paths under /eSCL and the methods each takes; a path that matches with another method
// gets 405.
struct Route {
    // A regular expression that has to match the whole path: "/eSCL/ScanJobs/7" does not match the
    // "/eSCL/ScanJobs" entry.
    const char* pattern;
    const char* methods;  // for the Allow header
};
// httplib passes HEAD requests to the Get handlers. NextDocument therefore lists GET alone: a HEAD
// there would claim the page without fetching it. A route added below needs an entry here to get
// the 405 answer.
const Route kRoutes[] = {
    {"/eSCL/ScannerCapabilities", "GET, HEAD"},
    {"/eSCL/ScannerStatus", "GET, HEAD"},
    {"/eSCL/ScanJobs", "POST"},
    {"/eSCL/ScanJobs/[^/]+", "DELETE"},
    {"/eSCL/ScanJobs/[^/]+/NextDocument", "GET"},
    {"/eSCL/ScanJobs/[^/]+/ScanImageInfo", "GET, HEAD"},
    {"/eSCL/icon.png", "GET, HEAD"},
};

// Both sides are padded so that whole names are compared: "HEAD" is sought as " HEAD," in ", GET,
// HEAD,", and a fragment such as "EAD" is not found.
bool MethodAllowed(const std::string& method, const char* methods) {
    const std::string list = std::string(", ") + methods + ",";
    return list.find(" " + method + ",") != std::string::npos;
}

// The authority the client used, for URLs it can reach again: its Host header when that is a
// plain host[:port], else the address and port it connected to.
std::string Authority(const httplib::Request& req) {
    // The header is the client's own text and goes into a response header and the XML, so it is
    // used just when it is short and made of characters a host and port can have.
    const std::string host = req.get_header_value("Host");
    bool plain = !host.empty() && host.size() < 256;
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr(".-:[]%_", c)))
            plain = false;
    if (plain) return host;
    // An IPv6 address needs brackets, or its colons would run into the port's: [2001:db8::1]:8080.
    const bool v6 = req.local_addr.find(':') != std::string::npos;
    return (v6 ? "[" + req.local_addr + "]" : req.local_addr) + ":" +
           std::to_string(req.local_port);
}

// Where a new job is: an absolute URL on the Host the client used. An IPv6 link-local
// address in the Host has lost its zone (the client's interface, which a Host header never
// carries), so such a URL would not reach us again: there the Location is the path alone,
// which the client resolves against the URL it posted to, zone and all.
std::string JobLocation(const httplib::Request& req, const std::string& scheme,
                        const std::string& id) {
    const std::string authority = Authority(req);
    std::string lower = authority;
    // Hex digits may come in capitals, so the comparison is made in lower case. The four prefixes
    // below are what fe80::/10 spans: its ten fixed bits leave the third digit at 8, 9, a or b.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* link_local : {"[fe8", "[fe9", "[fea", "[feb"})
        if (lower.rfind(link_local, 0) == 0 && lower.find('%') == std::string::npos)
            return JobPath(id);
    return scheme + "://" + authority + JobPath(id);
}

void Plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", kText);
}

// Works on a copy, because clients can reach the server under different names and the shared
// identity must not take on the URLs of one request.
ScannerIdentity WithUrls(const ServerContext& c, const std::string& base) {
    ScannerIdentity id = c.identity;
    id.admin_url = base + "/";
    id.icon_url = base + "/eSCL/icon.png";
    return id;
}

}  // namespace

void RegisterEsclRoutes(httplib::Server& server, ServerContext& context, const char* scheme) {
    ServerContext& c = context;
    // Copied so the handlers, which run long after this function returns, do not depend on the
    // caller's pointer.
    const std::string scheme_text = scheme;
    server.set_payload_max_length(kMaxBodyBytes);
    // Idle connections are let go soon, so many clients cannot hold every worker.
    server.set_keep_alive_timeout(2);
    server.set_read_timeout(5);
    server.set_write_timeout(5);

    // Compiled once here rather than per request. The shared pointer lets copies of the handler
    // use one list, and the Route pointers stay valid because kRoutes is static.
    auto patterns = std::make_shared<std::vector<std::pair<std::regex, const Route*>>>();
    for (const Route& r : kRoutes) patterns->emplace_back(std::regex(r.pattern), &r);
    server.set_pre_routing_handler(
        [&c, patterns](const httplib::Request& req, httplib::Response& res) {
            // Comes before the path is looked at, so it also covers paths outside kRoutes. Handled
            // ends the request here; Unhandled lets httplib go on to the routes.
            if (!c.access.Allows(req.remote_addr)) {
                Plain(res, 403, "Forbidden: this scanner answers its own network only");
                return httplib::Server::HandlerResponse::Handled;
            }
            for (const auto& [re, route] : *patterns)
                if (std::regex_match(req.path, re)) {
                    if (MethodAllowed(req.method, route->methods))
                        return httplib::Server::HandlerResponse::Unhandled;
                    res.set_header("Allow", route->methods);
                    Plain(res, 405, "Method Not Allowed: " + req.path + " takes " + route->methods);
                    return httplib::Server::HandlerResponse::Handled;
                }
            // A path not in the table is no error yet: another route on this server may take it,
            // and otherwise httplib sets 404.
            return httplib::Server::HandlerResponse::Unhandled;
        });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Keeps the specific text a handler has already set through Plain; the texts below serve
        // errors raised by httplib itself, such as a body over the limit.
        if (!res.body.empty()) return;
        const char* text = res.status == 404   ? "Not Found"
                           : res.status == 413 ? "Payload Too Large: a request body is at most "
                                                 "64 KiB"
                           : res.status == 400 ? "Bad Request"
                                               : "Error";
        Plain(res, res.status, text);
    });

    server.Get("/eSCL/ScannerCapabilities", [&c, scheme_text](const httplib::Request& req,
                                                              httplib::Response& res) {
        // Built anew for each request, since the URLs in it depend on the Host the client used.
        res.set_content(CapabilitiesDocument(WithUrls(c, scheme_text + "://" + Authority(req))),
                        kXml);
    });
    server.Get("/eSCL/ScannerStatus", [&c](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-cache");
        res.set_content(StatusDocument(c.jobs.Busy(), c.jobs.Jobs(), c.jobs.ScannerProblem()),
                        kXml);
    });
    server.Get("/eSCL/icon.png", [&c](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "max-age=86400");
        res.set_content(c.icon_png, "image/png");
    });
    server.Post("/eSCL/ScanJobs",
                [&c, scheme_text](const httplib::Request& req, httplib::Response& res) {
                    ScanTicket ticket;
                    std::string reason;
                    // 400 means the document could not be read, 409 that it was read but asks for
                    // something not offered. Only Ok leaves a ticket to start a job with.
                    switch (ReadScanSettings(req.body.data(), req.body.size(), &ticket, &reason)) {
                        case SettingsResult::Malformed:
                            return Plain(res, 400, reason);
                        case SettingsResult::Unsupported:
                            return Plain(res, 409, reason);
                        case SettingsResult::Ok:
                            break;
                    }
                    std::string id;
                    // StartJob decides and starts in one call, so there is no gap between a busy
                    // check and the start in which a second client could slip in.
                    switch (c.jobs.StartJob(ticket, &id, &reason)) {
                        case JobTable::Start::Started:
                            res.status = 201;
                            res.set_header("Location", JobLocation(req, scheme_text, id));
                            return;
                        case JobTable::Start::Busy:
                            res.set_header("Retry-After", "5");
                            return Plain(res, 503, "the scanner is busy with another job");
                        case JobTable::Start::Stopping:
                            res.set_header("Retry-After", "30");
                            return Plain(res, 503, "the server is ending");
                        case JobTable::Start::Refused:
                            return Plain(res, 409, reason);
                    }
                });
    server.Delete(R"(/eSCL/ScanJobs/([^/]+))",
                  [&c](const httplib::Request& req, httplib::Response& res) {
                      if (!c.jobs.Cancel(req.matches[1])) return Plain(res, 404, "no such job");
                      Plain(res, 200, "cancelled");
                  });
    server.Get(R"(/eSCL/ScanJobs/([^/]+)/ScanImageInfo)",
               [&c](const httplib::Request& req, httplib::Response& res) {
                   JobInfo job;
                   if (!c.jobs.Find(req.matches[1], &job)) return Plain(res, 404, "no such job");
                   res.set_content(ImageInfoDocument(job), kXml);
               });
    server.Get(R"(/eSCL/ScanJobs/([^/]+)/NextDocument)",
               [&c](const httplib::Request& req, httplib::Response& res) {
                   const std::string id = req.matches[1];
                   std::string reason;
                   // This call may hold the worker thread for up to kStartWait. NotReady is
                   // temporary and invites a retry, whereas the 404 for NoMorePages is how an eSCL
                   // client learns that it has fetched everything. After Ready the page belongs to
                   // this request, which has to deliver it or cancel the job.
                   switch (c.jobs.ClaimPage(id, kStartWait, &reason)) {
                       case JobTable::Claim::Unknown:
                           return Plain(res, 404, "no such job");
                       case JobTable::Claim::NoMorePages:
                           return Plain(res, 404, "the job has no more pages");
                       case JobTable::Claim::NotReady:
                           res.set_header("Retry-After", "2");
                           return Plain(res, 503, "the page is not ready yet");
                       case JobTable::Claim::Failed:
                           return Plain(res, 409, reason);
                       case JobTable::Claim::Ready:
                           break;
                   }
                   JobInfo job;
                   c.jobs.Find(id, &job);
                   // Shared by the two callbacks below, which run after this handler has returned;
                   // a local variable would be gone by then.
                   auto complete = std::make_shared<bool>(false);
                   // Sent in chunks because the length is not known when the headers go out. The
                   // status is already sent as well, so a later failure can be shown only by
                   // breaking off the transfer.
                   res.set_chunked_content_provider(
                       MimeType(job.ticket.format),
                       [&c, id, complete](size_t, httplib::DataSink& sink) {
                           // Deliver passes the page on piece by piece; the result of sink.write
                           // tells it whether the connection still takes data.
                           const bool ok = c.jobs.Deliver(id, [&](const uint8_t* d, size_t n) {
                               return sink.write(reinterpret_cast<const char*>(d), n);
                           });
                           if (!ok) return false;  // the connection ends without the last chunk
                           *complete = true;
                           // Writes the closing chunk, by which the client knows the page is
                           // whole, so it must come after a successful Deliver.
                           sink.done();
                           return true;
                       },
                       [&c, id, complete](bool) {
                           // Runs when httplib lets go of the response, even if the provider was
                           // never called. Without the cancel, a client that disconnects would
                           // leave its claimed job unfinished.
                           if (!*complete)
                               c.jobs.Cancel(id, "the client went away before the end of the page");
                       });
               });
}

}  // namespace ktscan_serve
