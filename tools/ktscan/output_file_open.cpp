// Where an image goes, on POSIX systems: the rules in output_file.h, with mkostemp beside the
// name and rename(2) at the end.
#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "output_file_system.h"

namespace ktscan_cli {
namespace {

// Room in a file name for "." before and ".XXXXXX" after the name's start.
constexpr size_t kMaxTempBase = 200;

std::string DirOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A link is followed unless it lies in a world-writable sticky directory and belongs neither
// to this user nor to the directory's owner: the rule the kernel's protected_symlinks applies.
bool MayFollow(const std::string& link, const struct stat& st) {
    struct stat dir {};
    if (stat(DirOf(link).c_str(), &dir) != 0) return false;
    const bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
    return !shared || st.st_uid == geteuid() || st.st_uid == dir.st_uid;
}

}  // namespace

std::string SystemReason(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

bool RenameOver(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

std::string TemporaryPattern(const std::string& target) {
    const size_t slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "./" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return dir + "." + base.substr(0, kMaxTempBase) + ".XXXXXX";
}

bool OutputFile::Open(const std::string& path, std::string* error, bool (*interrupted)()) {
    path_ = path;
    if (path.empty()) {
        stream_ = stdout;
        direct_ = true;
        return true;
    }
    std::string target = path;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (!MayFollow(path, st)) {
            *error = path +
                     " is a symbolic link of another user in a shared directory; "
                     "refusing to follow it";
            return false;
        }
        std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                         &std::free);
        if (!real) {
            *error = SystemReason("cannot follow the symbolic link", path);
            return false;
        }
        target = real.get();
    }
    if (stat(target.c_str(), &st) == 0) {
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))
            return OpenDirect(target, error, interrupted);
        if (!S_ISREG(st.st_mode)) {
            *error = "cannot write the image to " + path + ": " +
                     (S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file");
            return false;
        }
    }
    return OpenBeside(target, error);
}

bool OutputFile::OpenDirect(const std::string& target, std::string* error, bool (*interrupted)()) {
    // A FIFO opens only once it has a reader: wait for one without blocking, so that Ctrl-C
    // still ends the tool.
    int fd = -1;
    for (;;) {
        fd = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 || errno != ENXIO) break;
        if (interrupted && interrupted()) {
            error->clear();
            return false;
        }
        usleep(100000);
    }
    if (fd < 0) {
        *error = SystemReason("cannot open", path_);
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    stream_ = fdopen(fd, "wb");
    if (!stream_) {
        *error = SystemReason("cannot write", path_);
        close(fd);
        return false;
    }
    direct_ = true;
    target_ = target;
    return true;
}

// On Linux the image is written to an unnamed file in the target's directory (O_TMPFILE) and
// gets a hidden name only once it is complete, just before the rename: a scan killed with
// SIGKILL, which no handler sees, then leaves nothing behind. Where the file system has no
// unnamed files (or /proc, through which one is named, is missing), the hidden name is there
// from the start.
bool OutputFile::OpenBeside(const std::string& target, std::string* error) {
    target_ = target;
    int fd = -1;
#ifdef O_TMPFILE
    if (access("/proc/self/fd", X_OK) == 0) {
        fd = open(DirOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            *error = SystemReason("cannot create", path_);
            return false;
        }
        unnamed_ = fd >= 0;
    }
#endif
    if (fd < 0) {
        const std::string pattern = TemporaryPattern(target);
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            *error = SystemReason("cannot create", path_);
            return false;
        }
        temp_ = name.data();
        // The finished file gets the permissions a newly created file would get.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    stream_ = fdopen(fd, "wb");
    if (!stream_) {
        *error = SystemReason("cannot write", path_);
        close(fd);
        Discard();
        return false;
    }
    return true;
}

bool OutputFile::NameFinishedFile(FILE* f, std::string* error) {
    if (!unnamed_) return true;
    if (std::fflush(f) != 0) {
        *error = "writing " + path_ + " failed: " + std::strerror(errno);
        return false;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(f));
    const std::string pattern = TemporaryPattern(target_);
    const std::string stem = pattern.substr(0, pattern.size() - 6);
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32);
    // linkat never follows or replaces what is at the new name: a name taken is tried again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem;
        for (int i = 0; i < 6; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            name += kLetters[(seed >> 33) % (sizeof kLetters - 1)];
        }
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp_ = name;
            return true;
        }
        if (errno != EEXIST) break;
    }
    *error = SystemReason("cannot name the image", path_);
    return false;
}

}  // namespace ktscan_cli
