// Reading an eSCL ScanSettings document into a ticket. Elements are matched by their local
// name under any prefix and every one is optional (platen, the whole glass, 300 dpi, RGB24,
// JPEG); DocumentFormatExt wins over DocumentFormat; the region (in 1/300 inch) is put on the
// pixel grid of the resolution and clipped to the glass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "scan_ticket.h"

namespace ktscan_serve {

enum class SettingsResult {
    Ok,
    Malformed,    // not a ScanSettings document (HTTP 400)
    Unsupported,  // asks for something this scanner cannot do (HTTP 409)
};

// Reads `size` bytes of XML; on failure `reason` says why, for the client.
SettingsResult ReadScanSettings(const char* data, size_t size, ScanTicket* ticket,
                                std::string* reason);

// Snaps [start, start + length) (1/600 inch) to whole pixels of `step` units and clips it to
// [0, limit). False when nothing of it is left on the glass.
bool SnapSpan(uint32_t start, uint32_t length, uint32_t step, uint32_t limit, uint16_t* out_start,
              uint16_t* out_length);

}  // namespace ktscan_serve
