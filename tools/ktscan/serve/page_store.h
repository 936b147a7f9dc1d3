// The pages the web page collects, kept on the server so that a phone that sleeps or reloads
// finds them again: one anymap per page (lossless; each download is encoded from it) and an
// index with their order and turns, in the user's cache directory. Bounded in pages and bytes;
// a page older than a day is removed, as is everything on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "image_info.h"
#include "options.h"
#include "page_plan.h"

namespace ktscan_serve {

struct PageRecord {
    std::string id;               // 16 hex digits, the page's name in URLs and on disk
    ktscan_cli::ImageInfo image;  // as scanned (before turns)
    ktscan_cli::Format format = ktscan_cli::Format::Pdf;  // of its own download
    int jpeg_quality = 75;
    int turns = 0;               // quarter turns clockwise, 0..3
    ktscan_cli::AreaUnits area;  // where it lay on the glass, 1/600 inch
    std::string mode;            // how it was scanned, for its label ("Gray")
    bool ocr = false;            // its PDFs carry the words recognised on it
    int64_t created = 0;         // seconds since 1970
    uint64_t bytes = 0;          // of its stored file
};

struct PageStoreLimits {
    size_t max_pages = 200;
    uint64_t max_bytes = 2ull << 30;
    std::chrono::seconds max_age{24 * 3600};
};

// $XDG_CACHE_HOME/ktscan/pages, else ~/.cache/ktscan/pages.
std::string DefaultPageDirectory();

// A page being written: a new private file in the store, removed unless the store keeps it.
class PageFile {
  public:
    PageFile() = default;
    ~PageFile();
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;
    bool Write(const uint8_t* data, size_t size);
    uint64_t Size() const { return size_; }

  private:
    friend class PageStore;
    std::string path_;
    std::string id_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

class PageStore {
  public:
    // Makes `dir` (private to this user), reads its index and removes what the index does not
    // name and what is too old. False with the reason.
    bool Open(const std::string& dir, PageStoreLimits limits, std::string* error);

    // Whether a page of about `bytes` fits; false with what the user can do.
    bool Room(uint64_t bytes, std::string* why);
    // Starts a new page file.
    bool Create(PageFile* file, std::string* error);
    // Keeps a fully written page at the end of the list; `record` gives what the file does not
    // say (format, area, mode, resolution in image.x_dpi). False with the reason (the file is
    // then removed).
    bool Keep(PageFile* file, PageRecord record, std::string* error);

    std::vector<PageRecord> List();  // in their order, the old ones removed first
    // The page `id` and the path of its file; false when there is none.
    bool Find(const std::string& id, PageRecord* record, std::string* path);
    bool Rotate(const std::string& id);  // a quarter turn clockwise
    bool Remove(const std::string& id);
    void Clear();
    // Puts the pages in the order of `ids`, which must name each page once.
    bool Reorder(const std::vector<std::string>& ids);
    // Moves on with every change of the list (for the page's events).
    uint64_t Version();

  private:
    void Expire();     // under mu_
    bool SaveIndex();  // under mu_
    std::string PathOf(const std::string& id) const { return dir_ + "/" + id + ".pnm"; }

    std::mutex mu_;
    std::string dir_;
    PageStoreLimits limits_;
    std::vector<PageRecord> pages_;
    uint64_t version_ = 0;
};

}  // namespace ktscan_serve
