#include "private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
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

namespace {

constexpr char kScratchPrefix[] = "ktscan-";
constexpr size_t kRandomPart = 6;  // mkdtemp's XXXXXX

// Opens `name` in `dir_fd` when it is a real directory of this user's own with mode 0700
// (checked on the open descriptor, so the check and the directory are the same object); -1
// otherwise.
int OpenOwnPrivateDir(int dir_fd, const char* name) {
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 07777) != 0700) {
        close(fd);
        return -1;
    }
    return fd;
}

bool HasRandomPart(const char* name, const std::string& prefix) {
    const size_t n = std::strlen(name);
    if (n != prefix.size() + kRandomPart || std::strncmp(name, prefix.c_str(), prefix.size()) != 0)
        return false;
    for (size_t i = prefix.size(); i < n; ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Removes every entry but directories inside `fd`; false when something is left.
bool EmptyDir(int fd) {
    std::vector<std::string> names;
    bool left = false;
    if (DIR* inner = fdopendir(dup(fd))) {
        while (dirent* f = readdir(inner)) {
            if (!std::strcmp(f->d_name, ".") || !std::strcmp(f->d_name, "..")) continue;
            struct stat st {};
            if (fstatat(fd, f->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
                names.push_back(f->d_name);
            else
                left = true;
        }
        closedir(inner);
    }
    for (const std::string& name : names) left |= unlinkat(fd, name.c_str(), 0) != 0;
    return !left;
}

// Removes the directories of earlier runs in `base` that were killed before they could remove
// theirs: this user's own, named as Create names them, and with nobody holding their lock (a
// directory gets its name only once its owner holds the lock, see Create).
void RemoveLeftovers(const std::string& base) {
    const int base_fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0) return;
    if (DIR* list = fdopendir(dup(base_fd))) {
        while (dirent* e = readdir(list)) {
            if (!HasRandomPart(e->d_name, kScratchPrefix)) continue;
            const int fd = OpenOwnPrivateDir(base_fd, e->d_name);
            if (fd < 0) continue;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0 && EmptyDir(fd))
                unlinkat(base_fd, e->d_name, AT_REMOVEDIR);
            close(fd);
        }
        closedir(list);
    }
    close(base_fd);
}

}  // namespace

bool FindOrMakePrivateDir(const std::string& base, const std::string& prefix, std::string* path,
                          std::string* error) {
    const int base_fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0) {
        *error = "cannot open " + base + ": " + std::strerror(errno);
        return false;
    }
    std::string found;
    if (DIR* list = fdopendir(dup(base_fd))) {
        while (dirent* e = readdir(list)) {
            if (!HasRandomPart(e->d_name, prefix)) continue;
            const int fd = OpenOwnPrivateDir(base_fd, e->d_name);
            if (fd < 0) continue;
            close(fd);
            if (found.empty() || found > e->d_name) found = e->d_name;  // the same one each time
        }
        closedir(list);
    }
    close(base_fd);
    if (!found.empty()) {
        *path = base + "/" + found;
        return true;
    }
    std::string pattern = base + "/" + prefix + std::string(kRandomPart, 'X');
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        *error = "cannot create a private directory in " + base + ": " + std::strerror(errno);
        return false;
    }
    *path = buffer.data();
    return true;
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    if (!entry_.empty()) unlink((path_ + "/" + entry_).c_str());
    if (remove_all_ && lock_fd_ >= 0) EmptyDir(lock_fd_);
    rmdir(path_.c_str());
    if (lock_fd_ >= 0) close(lock_fd_);
}

// The directory is made under a name of its own kind, locked, and only then renamed to its
// final name (never over anything there): a directory under a final name without a holder of
// its lock is one whose run has ended.
bool ScratchDir::Create(const std::string& base, std::string* error) {
    RemoveLeftovers(base);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string pattern = base + "/.ktscan-new-" + std::string(kRandomPart, 'X');
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) {
            *error = "cannot create a private directory in " + base + ": " + std::strerror(errno);
            return false;
        }
        const std::string fresh = buffer.data();
        const int fd = open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) {
            *error = "cannot lock " + fresh + ": " + std::strerror(errno);
            if (fd >= 0) close(fd);
            rmdir(fresh.c_str());
            return false;
        }
        const std::string final_name =
            base + "/" + kScratchPrefix + fresh.substr(fresh.size() - kRandomPart);
        if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, final_name.c_str(), RENAME_NOREPLACE) ==
            0) {
            path_ = final_name;
            lock_fd_ = fd;
            return true;
        }
        const int why = errno;
        if (why == EINVAL || why == ENOSYS) {  // no RENAME_NOREPLACE here: keep the first name
            path_ = fresh;
            lock_fd_ = fd;
            return true;
        }
        close(fd);
        rmdir(fresh.c_str());
        if (why != EEXIST) {
            errno = why;
            *error =
                "cannot name the private directory " + final_name + ": " + std::strerror(errno);
            return false;
        }
    }
    *error = "cannot find a free name for a private directory in " + base;
    return false;
}

}  // namespace ktscan_cli
