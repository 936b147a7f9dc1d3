/*
 * Keeps scanned pages as files, with a list in memory that is mirrored in an index file. A page
 * goes through Room, Create, PageFile::Write and Keep; until Keep renames it, it is a ".part" file
 * that its PageFile deletes. Changes to the list are made under mu_, move version_ on and write
 * the whole index again. Files and index can disagree after a sudden end, and Open settles that by
 * dropping entries without a matching file and files without an entry.
 */
#include "page_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "page_image.h"
#include "private_dir.h"

namespace ktscan_serve {

using ktscan_cli::Format;
using ktscan_cli::PixelKind;
using nlohmann::json;

namespace {

constexpr const char* kIndexName = "index.json";

std::string NewId() {
    std::random_device random;
    // Sixteen digits and the closing zero.
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

// An id read from the index becomes part of a path that is opened or unlinked, so slashes and dots
// must not pass. Capitals fail too, as NewId writes small letters.
bool IsId(const std::string& s) {
    return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The kind and format are stored as numbers, so changing the order of those enums would change the
// meaning of indexes already on disk. The keys must match those in FromJson.
json ToJson(const PageRecord& p) {
    return {{"id", p.id},
            {"width", p.image.width},
            {"height", p.image.height},
            {"kind", int(p.image.kind)},
            {"dpi", p.image.x_dpi},
            {"format", int(p.format)},
            {"quality", p.jpeg_quality},
            {"turns", p.turns},
            {"area", {p.area.left, p.area.top, p.area.width, p.area.height}},
            {"mode", p.mode},
            {"ocr", p.ocr},
            {"created", p.created},
            {"bytes", p.bytes}};
}

// A record from the index; false for anything malformed (that page is then dropped).
bool FromJson(const json& j, PageRecord* p) {
    // A missing key or a wrong type throws and ends in the catch below. `p` may be partly filled
    // by then, so it is of use only after true.
    try {
        p->id = j.at("id").get<std::string>();
        p->image.width = j.at("width").get<uint32_t>();
        p->image.height = j.at("height").get<uint32_t>();
        const int kind = j.at("kind").get<int>();
        const int format = j.at("format").get<int>();
        // Relies on Pdf being the last format: one added after it would be refused here.
        if (!IsId(p->id) || kind < 0 || kind > 2 || format < 0 || format > int(Format::Pdf))
            return false;
        p->image.kind = PixelKind(kind);
        p->image.x_dpi = p->image.y_dpi = j.at("dpi").get<uint32_t>();
        p->format = Format(format);
        // Out-of-range values are brought into range rather than refused: quality 150 becomes 100,
        // and 5 turns become 1.
        p->jpeg_quality = std::clamp(j.at("quality").get<int>(), 1, 100);
        p->turns = j.at("turns").get<int>() & 3;
        const auto a = j.at("area").get<std::vector<uint16_t>>();
        if (a.size() != 4) return false;
        p->area = {a[0], a[1], a[2], a[3]};
        p->mode = j.at("mode").get<std::string>();
        p->ocr = j.value("ocr", false);  // indexes from before searchable pages have none
        p->created = j.at("created").get<int64_t>();
        p->bytes = j.at("bytes").get<uint64_t>();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

// The search starts at 1 to pass over the leading slash. For "/a/b/c" the loop makes "/a" and
// "/a/b", and the last call handles "/a/b/c". A parent that already exists is no error.
bool MakeDirs(const std::string& dir, std::string* error) {
    // The parents as the user's own directories would be made; the store itself private.
    for (size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        const std::string parent = dir.substr(0, slash);
        if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot make " + parent + ": " + std::strerror(errno);
            return false;
        }
    }
    return ktscan_cli::EnsurePrivateDir(dir, error);
}

}  // namespace

std::string DefaultPageDirectory() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // A relative path is ignored, as it would depend on the directory the server was started in.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/ktscan/pages";
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] == '/' ? home : "/tmp") + "/.cache/ktscan/pages";
}

// Keep resets both members once the file is in the store, so this then does nothing; otherwise the
// unfinished file goes.
PageFile::~PageFile() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
}

bool PageFile::Write(const uint8_t* data, size_t size) {
    while (size > 0) {
        // write() may take only part of the data or be interrupted, hence the loop. size_ counts
        // what was really written, and Keep records it as the page's size.
        const ssize_t n = write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
        size_ += uint64_t(n);
    }
    return true;
}

bool PageStore::Open(const std::string& dir, PageStoreLimits limits, std::string* error) {
    std::lock_guard lock(mu_);
    dir_ = dir;
    limits_ = limits;
    if (!MakeDirs(dir, error)) return false;
    pages_.clear();
    std::ifstream in(dir_ + "/" + kIndexName);
    if (in) {
        // Parses without exceptions: a damaged index gives a value that is no array, hence no
        // pages, and the sweep below then removes their files.
        const json index = json::parse(in, nullptr, false);
        if (index.is_array())
            for (const json& j : index) {
                PageRecord p;
                struct stat st {};
                // The size must match the record exactly, which drops a file cut short. lstat does
                // not follow a link, so only a regular file passes.
                if (FromJson(j, &p) && lstat(PathOf(p.id).c_str(), &st) == 0 &&
                    S_ISREG(st.st_mode) && uint64_t(st.st_size) == p.bytes)
                    pages_.push_back(p);
            }
    }
    // Anything else here is a page the index lost or one cut off by the server's end.
    std::set<std::string> kept;
    for (const PageRecord& p : pages_) kept.insert(p.id + ".pnm");
    if (DIR* d = opendir(dir_.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || name == kIndexName || kept.count(name)) continue;
            // Removes whatever file the list does not name, including ".part" files and an
            // unfinished index, so the directory must belong to this store alone.
            unlink((dir_ + "/" + name).c_str());
        }
        closedir(d);
    }
    Expire();
    return SaveIndex();
}

// No timer calls this: old pages go when Open, Room, List or Find runs. At time 100000 with a
// limit of 86400 seconds, a page made at 13600 stays and one made at 13599 goes.
void PageStore::Expire() {
    const int64_t oldest = Now() - limits_.max_age.count();
    const auto old = [&](const PageRecord& p) {
        if (p.created >= oldest) return false;
        // Deleting inside the predicate works because remove_if calls it exactly once for each
        // page.
        unlink(PathOf(p.id).c_str());
        return true;
    };
    const size_t before = pages_.size();
    pages_.erase(std::remove_if(pages_.begin(), pages_.end(), old), pages_.end());
    if (pages_.size() != before) {
        ++version_;
        SaveIndex();
    }
}

// Writes a second file and renames it over the index, so a reader sees the old list or the new
// one, not a half. After a failed save the old index stays, and the next good save catches up, as
// the whole list is written.
bool PageStore::SaveIndex() {
    json index = json::array();
    for (const PageRecord& p : pages_) index.push_back(ToJson(p));
    const std::string path = dir_ + "/" + kIndexName, temp = path + ".new";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::string text = index.dump();
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return written && rename(temp.c_str(), path.c_str()) == 0;
}

bool PageStore::Room(uint64_t bytes, std::string* why) {
    std::lock_guard lock(mu_);
    Expire();
    uint64_t used = 0;
    for (const PageRecord& p : pages_) used += p.bytes;
    // Nothing is reserved, so pages still being written do not count. With the default limits,
    // colour pages of 2480 by 3508 (26099520 bytes) reach the byte limit after 82 pages, well
    // before the page limit.
    if (pages_.size() >= limits_.max_pages || used + bytes > limits_.max_bytes) {
        *why = "The server keeps no more pages.";
        return false;
    }
    return true;
}

bool PageStore::Create(PageFile* file, std::string* error) {
    std::lock_guard lock(mu_);
    file->id_ = NewId();
    const std::string path = dir_ + "/" + file->id_ + ".part";
    // O_EXCL refuses a name that exists, so two pages cannot share a file.
    file->fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file->fd_ < 0) {
        *error = "cannot make a page file in " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    // Set only after the open succeeded, so that the destructor does not unlink a file this call
    // did not make.
    file->path_ = path;
    return true;
}

// On failure path_ stays set, and the PageFile's destructor removes the file. The sync and the
// check run before the lock is taken, so other calls need not wait for the disk.
bool PageStore::Keep(PageFile* file, PageRecord record, std::string* error) {
    if (file->fd_ < 0) return false;
    // The data is synced before the rename gives the file its final name.
    const bool synced = fsync(file->fd_) == 0;
    close(file->fd_);
    // Keeps the destructor from closing the same number again, which another file may have by
    // then.
    file->fd_ = -1;
    if (!synced) {
        *error = "cannot write the page: " + std::string(std::strerror(errno));
        return false;
    }
    // The file must be a whole image; its header gives the size and kind.
    {
        PageImage check;
        if (!check.Open(file->path_, 0, record.image.x_dpi, error)) return false;
        const uint32_t dpi = record.image.x_dpi;
        record.image = check.Info();
        record.image.x_dpi = record.image.y_dpi = dpi;
    }
    std::lock_guard lock(mu_);
    record.id = file->id_;
    record.bytes = file->size_;
    record.created = Now();
    record.turns = 0;
    if (rename(file->path_.c_str(), PathOf(record.id).c_str()) != 0) {
        *error = "cannot keep the page: " + std::string(std::strerror(errno));
        return false;
    }
    // The ".part" name is gone, so the destructor has nothing left to remove.
    file->path_.clear();
    pages_.push_back(record);
    ++version_;
    SaveIndex();
    return true;
}

std::vector<PageRecord> PageStore::List() {
    std::lock_guard lock(mu_);
    Expire();
    return pages_;
}

// Gives a copy and a path, not a hold on the page: it may be removed once the lock is released,
// and opening the path then fails. The outputs are unchanged when the result is false.
bool PageStore::Find(const std::string& id, PageRecord* record, std::string* path) {
    std::lock_guard lock(mu_);
    Expire();
    for (const PageRecord& p : pages_)
        if (p.id == id) {
            *record = p;
            *path = PathOf(id);
            return true;
        }
    return false;
}

bool PageStore::Rotate(const std::string& id) {
    std::lock_guard lock(mu_);
    for (PageRecord& p : pages_)
        if (p.id == id) {
            // Only the record changes; the stored file stays as scanned and is turned when it is
            // read. After 3 comes 0.
            p.turns = (p.turns + 1) & 3;
            ++version_;
            SaveIndex();
            return true;
        }
    return false;
}

bool PageStore::Remove(const std::string& id) {
    std::lock_guard lock(mu_);
    const auto it =
        std::find_if(pages_.begin(), pages_.end(), [&](const PageRecord& p) { return p.id == id; });
    if (it == pages_.end()) return false;
    // If the server ends between this and the save, Open finds an entry without a file and drops
    // it.
    unlink(PathOf(id).c_str());
    pages_.erase(it);
    ++version_;
    SaveIndex();
    return true;
}

void PageStore::Clear() {
    std::lock_guard lock(mu_);
    for (const PageRecord& p : pages_) unlink(PathOf(p.id).c_str());
    pages_.clear();
    ++version_;
    SaveIndex();
}

// Equal counts, known ids and no repeats together make `ids` a full reordering. With pages A, B
// and C, the list A, A, B has the right length but fails at the second A. pages_ is untouched
// until the whole list has passed.
bool PageStore::Reorder(const std::vector<std::string>& ids) {
    std::lock_guard lock(mu_);
    if (ids.size() != pages_.size()) return false;
    std::vector<PageRecord> ordered;
    for (const std::string& id : ids) {
        const auto it = std::find_if(pages_.begin(), pages_.end(),
                                     [&](const PageRecord& p) { return p.id == id; });
        if (it == pages_.end() ||
            std::any_of(ordered.begin(), ordered.end(), [&](auto& p) { return p.id == id; }))
            return false;
        ordered.push_back(*it);
    }
    pages_ = std::move(ordered);
    ++version_;
    SaveIndex();
    return true;
}

// Counted in memory from 0, so it starts again with the server. It does not look for old pages
// itself; their removal shows after a call that runs Expire.
uint64_t PageStore::Version() {
    std::lock_guard lock(mu_);
    return version_;
}

}  // namespace ktscan_serve
