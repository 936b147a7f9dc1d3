// The settings the web page sends for a scan (JSON), read into a ticket for the job table and
// what the collected page keeps: its own format and JPEG quality.
#pragma once

#include <string>

#include "options.h"
#include "scan_ticket.h"

namespace ktscan_serve {

struct WebScanSettings {
    ScanTicket ticket;  // the scan itself: always an anymap, which the page store keeps
    ktscan_cli::Format format = ktscan_cli::Format::Pdf;  // of the page's own download
    int jpeg_quality = 75;
    std::string mode;  // as the page's label says it ("Gray, red light")
    bool ocr = false;  // the page's PDFs carry its recognised words
};

// Reads `body`: {"mode", "resolution", "format", "quality", "ocr", "area": {"left", "top",
// "width", "height"} in mm from the glass's top left corner}; every member optional (colour,
// 300 dpi, PDF, 75, no text, the whole glass). The area is put on the pixel grid of the resolution
// and clipped to the glass. False with what was wrong.
bool ReadWebScanSettings(const std::string& body, WebScanSettings* out, std::string* error);

// The whole glass in colour at 75 dpi, as the page's preview shows it.
ScanTicket PreviewTicket();

}  // namespace ktscan_serve
