/*
 * Loads a picture file into a Document, choosing the reader by the leading bytes and not by the
 * file name. LoadDocument wraps Load to supply an error string when the caller passes none and to
 * turn a failed allocation into an ordinary error. Load gets an open stream and its size from
 * OpenRegularFile, and hands the decoded image to MakeImageDocument.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "image_readers.h"

namespace ktsim {

namespace {

// Closing the stream also closes the descriptor that fdopen took over.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// Opens `path` for reading without waiting on it: a FIFO or a device would block the caller
// (the daemon's loop) until someone writes, so only regular files are taken.
std::unique_ptr<FILE, FileCloser> OpenRegularFile(const std::string& path, uint64_t* size,
                                                  std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return nullptr;
    }
    struct stat st;
    // Checks the open descriptor and not the path, so the file tested is the very one that is
    // read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = path + " is not a regular file";
        return nullptr;
    }
    // Non-blocking mode was needed only for the open, so the stream gets a descriptor with the
    // flag cleared.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::unique_ptr<FILE, FileCloser> f(fdopen(fd, "rb"));
    if (!f) {
        // A failed fdopen does not take ownership, so the descriptor has to be closed here.
        close(fd);
        *error = "cannot read " + path + ": " + strerror(errno);
        return nullptr;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return f;
}

std::shared_ptr<const Document> Load(const std::string& path, std::string* error) {
    uint64_t size = 0;
    auto f = OpenRegularFile(path, &size, error);
    if (!f) return nullptr;
    unsigned char magic[4] = {0};
    size_t n = fread(magic, 1, sizeof magic, f.get());
    // Two bytes are enough to tell P5 from P6; the PNG test additionally requires all four.
    if (n < 2) {
        *error = path + " is too short to be an image";
        return nullptr;
    }
    // The readers parse the signature themselves and expect the file at its start.
    rewind(f.get());
    Image img;
    bool ok;
    if (n == 4 && magic[0] == 0x89 && magic[1] == 'P' && magic[2] == 'N' && magic[3] == 'G')
        ok = ReadPng(f.get(), size, &img, error);
    else if (magic[0] == 'P' && (magic[1] == '5' || magic[1] == '6'))
        ok = ReadPnm(f.get(), size, &img, error);
    else {
        *error = path + " is neither PNG nor binary PNM (P5/P6)";
        return nullptr;
    }
    if (!ok) return nullptr;
    auto doc = MakeImageDocument(std::move(img));
    if (!doc) *error = "image has an unusable layout";
    return doc;
}

}  // namespace

// Takes 64-bit sizes so a header's claim can be tested before it is narrowed to int. Both limits
// are inclusive: 10208 x 14032 passes, 10209 columns do not.
bool DocumentSizeAccepted(const char* format, uint64_t width, uint64_t height, std::string* error) {
    if (width >= 1 && height >= 1 && width <= kMaxDocumentColumns && height <= kMaxDocumentRows)
        return true;
    *error = std::string(format) + " size " + std::to_string(width) + "x" + std::to_string(height) +
             " is outside 1x1.." + std::to_string(kMaxDocumentColumns) + "x" +
             std::to_string(kMaxDocumentRows) + " (twice the glass each way)";
    return false;
}

std::shared_ptr<const Document> LoadDocument(const std::string& path, std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    // If an allocation throws, unwinding destroys the stream holder, so the file is closed before
    // the error is reported.
    try {
        return Load(path, error);
    } catch (const std::bad_alloc&) {
        *error = "not enough memory to load " + path;
        return nullptr;
    }
}

}  // namespace ktsim
