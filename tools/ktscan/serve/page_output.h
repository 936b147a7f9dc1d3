// The downloads of collected pages, encoded from the stored anymaps while they are sent: one
// page in its own format, a thumbnail, or every page as one PDF. Each turns the page as asked.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "byte_sink.h"
#include "page_ocr.h"
#include "page_store.h"

namespace ktscan_serve {

// A page and the path of its stored file.
struct StoredPage {
    PageRecord record;
    std::string path;
};

// A stream whose bytes go to `sink` (for the image writers, which write to a FILE). Null when
// the system cannot make one. fclose() flushes it.
FILE* OpenSinkStream(ktscan_cli::ByteSink* sink);

// "page-3.jpg": the name a download of the page at `position` (from 1) gets.
std::string PageFileName(const PageRecord& page, size_t position);

// A PDF of a page scanned with text (PageRecord::ocr) carries its recognised words when `ocr`
// is given.
bool WritePage(const StoredPage& page, FILE* out, PageOcr* ocr, std::string* error);
// A JPEG of at most `longest` pixels on its longer side.
bool WriteThumbnail(const StoredPage& page, uint32_t longest, FILE* out, std::string* error);
// Every page, in order, as one PDF; the pages' highest JPEG quality is used for all.
bool WriteDocument(const std::vector<StoredPage>& pages, FILE* out, PageOcr* ocr,
                   std::string* error);

}  // namespace ktscan_serve
