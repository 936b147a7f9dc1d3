// `ktscan serve` options.
#pragma once

#include <string>
#include <vector>

#include "access_control.h"
#include "options.h"

namespace ktscan_serve {

// One address to listen on; host "" stands for every address of the host (dual-stack).
struct ListenAddress {
    std::string host;
    int port = 8090;
};

struct ServeOptions {
    ktscan_cli::DeviceOptions dev;
    std::vector<ListenAddress> listen;  // empty: every address, port 8090
    std::string name;                   // the advertised name; empty: the model and host
    std::string tls_cert, tls_key;
    int tls_port = 8443;
    bool mdns = true;
    std::vector<Network> allow_from;
    int job_timeout_seconds = 60;
    // The formats offered to clients (--formats), as MIME types.
    std::vector<std::string> formats = {"image/jpeg", "image/png", "application/pdf"};
    // --ocr[=LANG]: application/pdf pages carry their recognised words (tesseract's languages;
    // the web page's searchable PDFs read the same languages).
    bool ocr = false;
    std::string ocr_lang = "eng";
    bool help = false;
};

// "ADDR", "ADDR:PORT", "[V6]", "[V6]:PORT", ":PORT" or a bare IPv6 address.
bool ParseListen(const std::string& text, ListenAddress* out);
bool ParseServeOptions(int argc, char** argv, ServeOptions* out, std::string* error);
std::string ServeHelp();

}  // namespace ktscan_serve
