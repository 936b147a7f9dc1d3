// What every route of a server shares: the job table, who may connect, and what the server
// says about itself.
#pragma once

#include <string>

#include "access_control.h"
#include "escl_documents.h"
#include "job_table.h"
#include "page_ocr.h"

namespace ktscan_serve {

struct ServerContext {
    JobTable& jobs;
    AccessControl& access;
    ScannerIdentity identity;  // URLs are filled per request from its Host header
    std::string icon_png;      // the scanner's icon
    PageOcr* ocr = nullptr;    // recognises the words of searchable PDFs
};

}  // namespace ktscan_serve
