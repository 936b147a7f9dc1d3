// `ktscan serve`: the scanner as a driverless network scanner. One process owns the scanner
// (opened once and kept ready), one job table runs its scans, and each listen address gets an
// HTTP server with the eSCL routes and the web page's; DNS-SD goes through avahi.
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "embedded_timing.h"
#include "escl_routes.h"
#include "interrupt.h"
#include "mdns_advert.h"
#include "scanner_host.h"
#include "scanner_icon.h"
#include "serve_command.h"
#include "serve_options.h"
#include "service_uuid.h"
#include "session.h"
#include "web_routes.h"

namespace ktscan_serve {
namespace {

// Workers per listener: enough that slow or idle clients never hold every one.
constexpr size_t kWorkers = 48;
constexpr char kMakeAndModel[] = "BRIXA KT-30872P";

// Plain address reuse (never SO_REUSEPORT: a second server on the port must fail, not share
// it), and IPv4 clients on an IPv6 socket where the system allows (dual-stack).
void SocketOptions(int fd) {
    int yes = 1, no = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int domain = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
}

// A numeric host as a URL has it: IPv6 in brackets, its zone's % written %25.
std::string UrlHost(const std::string& host) {
    if (host.find(':') == std::string::npos) return host;
    std::string h = host;
    const size_t zone = h.find('%');
    if (zone != std::string::npos) h.replace(zone, 1, "%25");
    return "[" + h + "]";
}

// The addresses a client could use for a wildcard listener (for the log).
std::vector<std::string> HostAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char host[NI_MAXHOST];
        const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (getnameinfo(i->ifa_addr, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
            out.push_back(host);
    }
    freeifaddrs(list);
    return out;
}

struct Listener {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::string host;
    int port = 0;
    const char* scheme = "http";
};

// Binds `address`; false with the reason.
bool Bind(Listener& l, const ListenAddress& address, std::string* error) {
    l.server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    l.server->set_socket_options(SocketOptions);
    l.host = address.host;
    if (address.port == 0) {
        l.port = l.server->bind_to_any_port(address.host);
        if (l.port > 0) return true;
    } else if (l.server->bind_to_port(address.host, address.port)) {
        l.port = address.port;
        return true;
    }
    *error = "cannot listen on " + UrlHost(address.host) + ":" + std::to_string(address.port) +
             " (in use, or not an address of this host)";
    return false;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
}

std::string DefaultName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "KT-30872P";
    std::string h = host;
    const size_t dot = h.find('.');
    if (dot != std::string::npos) h = h.substr(0, dot);
    return ("KT-30872P on " + h).substr(0, 63);
}

}  // namespace

int RunServe(int argc, char** argv) {
    using ktscan_cli::kExitFailure;
    using ktscan_cli::kExitOk;
    ServeOptions o;
    std::string error;
    if (!ParseServeOptions(argc, argv, &o, &error)) {
        std::fprintf(stderr, "ktscan serve: %s\n", error.c_str());
        return ktscan_cli::kExitUsage;
    }
    if (o.help) {
        std::fputs(ServeHelp().c_str(), stdout);
        return kExitOk;
    }

    ScannerHost scanner(o.dev);
    // Opened now, so later jobs take the quick start; a scanner that is not there yet is
    // tried again at the next job (its problem shows in the status).
    std::string problem;
    if (!scanner.Ready(&problem))
        std::fprintf(stderr, "ktscan serve: the scanner is not ready: %s (serving anyway)\n",
                     problem.c_str());
    // The recogniser is loaded at the start for --ocr (a language not installed is said at
    // once), else when the web page first asks for a searchable PDF.
    PageOcr ocr(o.ocr_lang);
    if (o.ocr && !ocr.Load(&error)) {
        // The recogniser's message names the command line's option; here it is --ocr=LANG.
        if (error.rfind("--ocr-lang: ", 0) == 0) error.erase(0, 12);
        std::fprintf(stderr, "ktscan serve: --ocr: %s\n", error.c_str());
        return ktscan_cli::kExitUsage;
    }
    JobTableOptions table_options;
    table_options.collect_timeout = std::chrono::seconds(o.job_timeout_seconds);
    if (o.ocr) table_options.ocr = &ocr;
    JobTable jobs(scanner, table_options);
    if (!problem.empty()) jobs.NoteScannerProblem(problem);
    AccessControl access(o.allow_from);
    std::string note;
    const std::string scanner_key = o.dev.Simulated() ? "simulate" : o.dev.device;
    ServerContext context{jobs, access, {}, ScannerIconPng(), &ocr};
    context.identity.make_and_model = kMakeAndModel;
    context.identity.uuid = ServiceUuid(scanner_key, &note);
    context.identity.formats = o.formats;
    context.identity.serial = context.identity.uuid.substr(24);
    if (!note.empty()) std::fprintf(stderr, "ktscan serve: %s\n", note.c_str());
    WebFrontEnd web(context);

    // No address, or one without a host: every address of the host, dual-stack.
    std::vector<ListenAddress> addresses = o.listen;
    if (addresses.empty()) addresses.push_back({"", 8090});
    for (ListenAddress& a : addresses)
        if (a.host.empty()) a.host = "::";
    std::vector<std::unique_ptr<Listener>> listeners;
    auto add = [&](const ListenAddress& a, bool tls) -> bool {
        auto l = std::make_unique<Listener>();
        if (tls) {
            auto s = std::make_unique<httplib::SSLServer>(o.tls_cert.c_str(), o.tls_key.c_str());
            if (!s->is_valid()) {
                error = "--tls: the certificate " + o.tls_cert + " or the key " + o.tls_key +
                        " cannot be used";
                return false;
            }
            l->server = std::move(s);
            l->scheme = "https";
        } else {
            l->server = std::make_unique<httplib::Server>();
        }
        RegisterEsclRoutes(*l->server, context, l->scheme);
        web.Register(*l->server);
        if (!Bind(*l, a, &error)) {
            // Without IPv6 the wildcard falls back to IPv4.
            if (!(a.host == "::" && Bind(*l, {"0.0.0.0", a.port}, &error))) return false;
        }
        listeners.push_back(std::move(l));
        return true;
    };
    for (const ListenAddress& a : addresses) {
        if (!add(a, false) ||
            (!o.tls_cert.empty() && !add({a.host, a.port == 0 ? 0 : o.tls_port}, true))) {
            std::fprintf(stderr, "ktscan serve: %s\n", error.c_str());
            return kExitFailure;
        }
    }
    for (auto& l : listeners) {
        httplib::Server* s = l->server.get();
        l->thread = std::thread([s] { s->listen_after_bind(); });
        const bool any = l->host == "::" || l->host == "0.0.0.0" || l->host.empty();
        if (any) {
            for (const std::string& h : HostAddresses())
                std::fprintf(stderr, "ktscan serve: serving %s at %s://%s:%d/eSCL\n",
                             scanner.Label().c_str(), l->scheme, UrlHost(h).c_str(), l->port);
        } else {
            std::fprintf(stderr, "ktscan serve: serving %s at %s://%s:%d/eSCL\n",
                         scanner.Label().c_str(), l->scheme, UrlHost(l->host).c_str(), l->port);
        }
    }

    std::unique_ptr<MdnsAdvert> advert;
    if (o.mdns) {
        Advertisement ad;
        ad.name = o.name.empty() ? DefaultName() : o.name;
        ad.port = listeners.front()->port;
        for (const auto& l : listeners)
            if (std::string(l->scheme) == "https") ad.tls_port = l->port;
        ad.txt = {"txtvers=1",
                  "vers=2.63",
                  "rs=eSCL",
                  std::string("ty=") + kMakeAndModel,
                  "uuid=" + context.identity.uuid,
                  "pdl=" + Joined(o.formats),
                  "cs=color,grayscale,binary",
                  "is=platen",
                  "duplex=F",
                  "note="};
        std::fprintf(stderr, "ktscan serve: advertising \"%s\" as _uscan._tcp%s on port %d\n",
                     ad.name.c_str(), ad.tls_port ? " and _uscans._tcp" : "", ad.port);
        advert = MdnsAdvert::Start(ad);
    }

    ktscan_cli::WaitOutsideDriver([&] {
        while (!ktscan_cli::Interrupted())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::fprintf(stderr, "ktscan serve: stopping\n");
        advert.reset();
        jobs.Shutdown();  // a scan in progress stops and the carriage goes home
        for (auto& l : listeners) l->server->stop();
        for (auto& l : listeners)
            if (l->thread.joinable()) l->thread.join();
    });
    std::fprintf(stderr, "ktscan serve: stopped\n");
    return kExitOk;
}

}  // namespace ktscan_serve
