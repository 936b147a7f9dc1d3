/*
 * Replaces a trace file in one step, so that a failure leaves the old one as it was.
 * WriteTraceFile first settles the real target, following a symbolic link only if MayFollow
 * agrees, then checks what already stands there. It writes the text to a temporary file in the
 * target's directory and renames that over the target. Failures return through Fail, which sets
 * the reason.
 */
#include "trace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ktscan_sim {
namespace {

// "trace" gives ".", "/trace" gives "/", and "/a/trace" gives "/a".
std::string DirOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A link is followed unless it lies in a world-writable sticky directory and belongs neither
// to this user nor to the directory's owner (the kernel's protected_symlinks rule).
bool MayFollow(const std::string& link, const struct stat& st) {
    // In a directory like /tmp (mode 1777, owned by root) a link of this user or of root passes,
    // and one of a third user does not. A directory that cannot be examined counts as a refusal.
    struct stat dir {};
    if (stat(DirOf(link).c_str(), &dir) != 0) return false;
    const bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
    return !shared || st.st_uid == geteuid() || st.st_uid == dir.st_uid;
}

bool Fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
}

}  // namespace

bool WriteTraceFile(const std::string& path, const std::string& text, std::string* error) {
    std::string target = path;
    struct stat st {};
    // lstat looks at the link itself; a path that does not exist yet skips this block and is
    // created below.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (!MayFollow(path, st))
            return Fail(error, "it is a symbolic link of another user in a shared directory");
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) == nullptr)
            return Fail(error, std::string("the link cannot be followed: ") + std::strerror(errno));
        target = resolved;
    }
    // stat fails for a new file, which is fine; only something already there has to pass the
    // checks.
    if (stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return Fail(error, "it is not a regular file");
        if (st.st_uid != geteuid()) return Fail(error, "it belongs to another user");
    }
    const size_t slash = target.find_last_of('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The same directory keeps the rename within one file system. Cutting the base name to 200
    // bytes leaves room for the dot and the 7-byte suffix: 208 at most, below the usual limit of
    // 255.
    std::string pattern = DirOf(target) + "/." + base.substr(0, 200) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return Fail(error, std::string("no file can be made beside it: ") + std::strerror(errno));
    // The mask can only be read by setting it, so it is put back at once. mkostemp creates the
    // file with mode 0600; with a mask of 022 the next call makes it 0644, like an ordinarily
    // created file.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    size_t done = 0;
    // A write may take only part of the text, so the loop goes on from `done`; a signal merely
    // repeats the call. Empty text skips the loop and yields an empty file.
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const int closed = close(fd);
    if (done != text.size() || closed != 0 || rename(name.data(), target.c_str()) != 0) {
        // The reason is saved before unlink, which may change errno.
        const std::string why = std::strerror(errno);
        unlink(name.data());
        return Fail(error, why);
    }
    return true;
}

}  // namespace ktscan_sim
