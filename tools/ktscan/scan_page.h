// One page from the driver to a writer: the tone tables, SetScanParameter, StartScan, a
// ReadScan per line converted (and resampled) to the image's line, and StopScan on every path.
#pragma once

#include <string>

#include "gamma.h"
#include "image_writer.h"
#include "options.h"
#include "page_plan.h"
#include "session.h"

namespace ktscan_cli {

enum class PageResult { Done, Failed, Interrupted };

class OcrEngine;

// Scans `plan` into `writer` (Begin, the lines, EndPage); with `ocr`, recognises the page into
// its text layer. Failures are said on standard error.
PageResult ScanPage(const ScanOptions& o, const PagePlan& plan, Session& session,
                    const GammaTables& gamma, ImageWriter& writer, const std::string& label,
                    OcrEngine* ocr);

}  // namespace ktscan_cli
