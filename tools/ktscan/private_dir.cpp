/*
 * Finds the base directory for temporary files, checks or creates a directory with a fixed name,
 * and manages one with a random name for the lifetime of an object. EnsurePrivateDir accepts a
 * directory that already exists, so it checks type, owner and mode afterwards; ScratchDir gets a
 * new one from mkdtemp and removes it in its destructor.
 */
#include "private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ktscan_cli {

// Trailing slashes are cut so that a name can be appended with "/": "/tmp//" becomes "/tmp", while
// "/" alone stays.
std::string BaseTempDir() {
    const char* dir = std::getenv("TMPDIR");
    std::string base = (dir && *dir) ? dir : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

bool EnsurePrivateDir(const std::string& path, std::string* error) {
    // An existing entry is not an error yet, because the checks below decide whether it is
    // acceptable. Creating first and looking afterwards leaves no gap between a test for existence
    // and the creation.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // Look at what is there without following a link, through a descriptor so that the checks
    // and the directory are the same object.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = path + " is not a directory of its own (" + std::strerror(errno) + ")";
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    close(fd);
    if (!ok || !S_ISDIR(st.st_mode)) {
        *error = path + " is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *error = path + " belongs to another user; refusing to use it";
        return false;
    }
    // 077 covers the permission bits of group and others. Mode 0755 leaves 055 and is refused, and
    // the message shows its three digits as 755.
    if ((st.st_mode & 077) != 0) {
        *error = path + " is open to other users (mode " + std::to_string((st.st_mode >> 6) & 7) +
                 std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) +
                 "); make it 0700";
        return false;
    }
    return true;
}

// rmdir removes only an empty directory, so the registered entry has to go first. An empty path_
// means that Create did not succeed and there is nothing to remove.
ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    if (!entry_.empty()) unlink((path_ + "/" + entry_).c_str());
    rmdir(path_.c_str());
}

bool ScratchDir::Create(const std::string& base, std::string* error) {
    std::string pattern = base + "/ktscan-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer with a
    // terminating zero.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        *error = "cannot create a private directory in " + base + ": " + std::strerror(errno);
        return false;
    }
    path_ = buffer.data();
    return true;
}

}  // namespace ktscan_cli
