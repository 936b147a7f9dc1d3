// The XML documents the eSCL side sends: what the scanner can do, its state with the jobs, and
// the size of a page. Numbers are written as plain decimal digits whatever the locale.
#pragma once

#include <string>
#include <vector>

#include "job_table.h"

namespace ktscan_serve {

// What the capabilities name besides the scanner's fixed abilities.
struct ScannerIdentity {
    std::string make_and_model;  // "BRIXA KT-30872P"
    std::string serial;
    std::string uuid;       // without "urn:uuid:"
    std::string admin_url;  // the web page, absolute
    std::string icon_url;   // absolute
    // The formats offered, as MIME types.
    std::vector<std::string> formats = {"image/jpeg", "image/png", "application/pdf"};
};

std::string CapabilitiesDocument(const ScannerIdentity& id);
// `problem`: what went wrong with the scanner at its last use, or "".
std::string StatusDocument(bool busy, const std::vector<JobInfo>& jobs, const std::string& problem);
std::string ImageInfoDocument(const JobInfo& job);

// The path of a job under /eSCL ("/eSCL/ScanJobs/<id>").
std::string JobPath(const std::string& id);

}  // namespace ktscan_serve
