/*
 * Reads the command line of the serve command into ServeOptions. ParseServeOptions makes two
 * passes: it picks out the plain flags, --ocr and the two-value --tls itself, hands the remaining
 * arguments to the parser shared with the device options, then checks the name and value pairs
 * that come back. Port and ParseListen do the detailed checks on text. Options are gathered in a
 * local copy, so on an error the caller gets a message and unchanged options.
 */
#include "serve_options.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ktscan_serve {
namespace {

// Takes decimal digits only, without sign or space. Five digits reach 99999 at most, so v cannot
// overflow before the range check. The lower bound is 1 unless the caller allows 0, and *out is
// written on success only.
bool Port(const std::string& text, int* out, int low = 1) {
    if (text.empty() || text.size() > 5) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > 65535) return false;
    *out = v;
    return true;
}

}  // namespace

// Accepts [host]:port, host:port, a bare host and a bare :port. An empty host is let through and
// left for the caller to read as every address; without a port the default of ListenAddress stays.
bool ParseListen(const std::string& text, ListenAddress* out) {
    ListenAddress a;
    std::string host = text, port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        // For "[::1]:8090" the bracket closes at index 4, so three characters from index 1 give
        // "::1" and ":8090" remains.
        host = text.substr(1, close - 1);
        const std::string after = text.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            port = after.substr(1);
            if (port.empty()) return false;
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const size_t colon = text.find(':');
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) return false;
    }
    // Port 0: any free port (the log names it).
    if (!port.empty() && !Port(port, &a.port, 0)) return false;
    // The address is parsed just to validate it; the text form is what gets stored.
    std::array<uint8_t, 16> ignored;
    if (!host.empty() && !ParseAddress(host, &ignored)) return false;
    a.host = host;
    *out = a;
    return true;
}

bool ParseServeOptions(int argc, char** argv, ServeOptions* out, std::string* error) {
    ServeOptions o;
    // The flags and the two-value --tls first; the device options go to the common parser.
    std::vector<char*> rest = {argv[0]};
    // --help only sets a flag and reading goes on, so a wrong option beside it is still reported
    // as an error.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--no-mdns") {
            o.mdns = false;
        } else if (a == "--ocr" || a.rfind("--ocr=", 0) == 0) {
            o.ocr = true;
            if (a != "--ocr") o.ocr_lang = a.substr(6);
            // Checked for a plain --ocr as well, which keeps the language already set.
            if (!ktscan_cli::ValidOcrLanguage(o.ocr_lang)) {
                *error =
                    "--ocr=" + o.ocr_lang + ": give tesseract languages, such as eng or deu+eng";
                return false;
            }
        } else if (a == "--tls") {
            // Both values must exist: with --tls at index 1, the files are at 2 and 3, so argc has
            // to be at least 4.
            if (i + 2 >= argc) {
                *error = "--tls needs a certificate file and a key file";
                return false;
            }
            o.tls_cert = argv[++i];
            o.tls_key = argv[++i];
        } else {
            rest.push_back(argv[i]);
        }
    }
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> values;
    ktscan_cli::UsageError usage;
    if (!ktscan_cli::ParseDeviceOptions(
            static_cast<int>(rest.size()), rest.data(),
            {"listen", "name", "allow-from", "tls-port", "job-timeout", "formats"}, &o.dev,
            &positional, &values, &usage)) {
        *error = usage.message;
        return false;
    }
    if (!positional.empty()) {
        *error = "unexpected argument '" + positional[0] + "'; see 'ktscan serve --help'";
        return false;
    }
    // Each name passed to ParseDeviceOptions above needs a branch here; one without a branch would
    // be accepted and have no effect. Repeated --listen and --allow-from add up, while for the
    // others the last one wins.
    for (const auto& [name, value] : values) {
        if (name == "listen") {
            ListenAddress l;
            if (!ParseListen(value, &l)) {
                *error = "--listen " + value +
                         ": give a numeric address with an optional port, such as "
                         "192.168.1.5:8090, [::1]:8090 or :8090";
                return false;
            }
            o.listen.push_back(l);
        } else if (name == "name") {
            // The name is advertised over DNS-SD, where a label holds at most 63 bytes. The size
            // is in bytes, so accented letters in UTF-8 count more than once.
            if (value.empty() || value.size() > 63) {
                *error = "--name: give a name of 1 to 63 bytes";
                return false;
            }
            o.name = value;
        } else if (name == "allow-from") {
            Network n;
            if (!ParseNetwork(value, &n)) {
                *error = "--allow-from " + value +
                         ": give a network such as 10.0.0.0/8 or 2001:db8::/32, or one address";
                return false;
            }
            o.allow_from.push_back(n);
        } else if (name == "tls-port") {
            if (!Port(value, &o.tls_port)) {
                *error = "--tls-port: give a port from 1 to 65535";
                return false;
            }
        } else if (name == "formats") {
            // Cleared first, so the list given replaces the default instead of adding to it.
            o.formats.clear();
            // The added comma ends the last item like the others: "jpeg,png," has commas at 4 and
            // 8 and yields "jpeg" and "png". An empty value or a trailing comma yields an empty
            // item, which is refused. This string hides the argument vector of the same name.
            std::string rest = value + ",";
            for (size_t at = 0, comma; (comma = rest.find(',', at)) != std::string::npos;
                 at = comma + 1) {
                const std::string f = rest.substr(at, comma - at);
                const char* mime = f == "jpeg"  ? "image/jpeg"
                                   : f == "png" ? "image/png"
                                   : f == "pdf" ? "application/pdf"
                                                : nullptr;
                if (!mime) {
                    *error = "--formats " + value +
                             ": give some of jpeg, png, pdf, such as "
                             "jpeg,png";
                    return false;
                }
                o.formats.push_back(mime);
            }
        } else if (name == "job-timeout") {
            int v = 0;
            // Port serves here as a plain number reader with a lower bound of 1; the limit of 3600
            // is added on top.
            if (!Port(value, &v) || v > 3600) {
                *error = "--job-timeout: give seconds from 1 to 3600";
                return false;
            }
            o.job_timeout_seconds = v;
        }
    }
    *out = o;
    return true;
}

// The defaults in this text are written by hand, so a changed default or a new option has to be
// entered here too.
std::string ServeHelp() {
    return "Usage: ktscan serve [-d DEVICE | --simulate [--document FILE]] [--listen "
           "ADDR[:PORT]]...\n"
           "                    [--name NAME] [--tls CERT KEY [--tls-port PORT]] [--no-mdns]\n"
           "                    [--allow-from CIDR]... [--job-timeout SECONDS] [--formats LIST]\n"
           "                    [--ocr[=LANG]]\n"
           "Serves the scanner on the network as a driverless (eSCL, \"AirScan\") scanner that\n"
           "phones, macOS, Windows and Linux scan from with their built-in scanning apps.\n"
           "\n"
           "  -d, --device DEVICE   the scanner (default: the connected scanner)\n"
           "  --simulate            serve the virtual scanner (--document FILE on its glass)\n"
           "  --listen ADDR[:PORT]  listen there (repeatable; default: every address, IPv6 and\n"
           "                        IPv4, port 8090)\n"
           "  --name NAME           the name clients show (default: the model and the host)\n"
           "  --tls CERT KEY        HTTPS as well, on --tls-port (default 8443), advertised as\n"
           "                        _uscans._tcp\n"
           "  --no-mdns             do not advertise the scanner on the network\n"
           "  --allow-from CIDR     answer clients from this network too (by default only\n"
           "                        loopback, link-local and the host's own subnets)\n"
           "  --job-timeout SECONDS a page nobody collects for this long is cancelled [60]\n"
           "  --formats LIST        the formats offered, some of jpeg,png,pdf [all three]\n"
           "  --ocr[=LANG]          PDF pages are searchable: the recognised words lie under\n"
           "                        the image (tesseract languages, e.g. deu+eng) [eng]\n"
           "Runs in the foreground; Ctrl-C or SIGTERM stops a scan in progress and ends.\n";
}

}  // namespace ktscan_serve
