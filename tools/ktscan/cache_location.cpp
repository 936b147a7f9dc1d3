/*
 * Works out which directory holds the driver's calibration cache, can move it for the virtual
 * scanner, and explains why a cache file cannot be used. The environment is the shared state:
 * CacheDirectory reads TMPDIR afresh on each call, and UseSimulationCacheDir changes TMPDIR for
 * the process. It must therefore run before ClaimSimulationCache, which writes its owner file into
 * whatever CacheDirectory then returns.
 */
#include "cache_location.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ktscan/ktscan.h"
#include "private_dir.h"

namespace ktscan_cli {
namespace {

// "/var/tmp//" becomes "/var/tmp", while "/" stays, as the size check keeps the last character.
std::string WithoutTrailingSlash(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// Uses HOME only when it is an absolute path, else the password entry of the effective user; ""
// when neither gives an absolute path.
std::string HomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 for "no fixed limit", hence the fallback size. The strings of `pw`
    // point into this buffer, so the result is copied out before it goes.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return "";
}

}  // namespace

// TMPDIR is taken as it is, without a "/ktscan" below it, and even when relative; XDG_CACHE_HOME
// counts only when absolute. With no home directory either, the result is /tmp.
std::string CacheDirectory() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && *tmpdir != '\0') return WithoutTrailingSlash(tmpdir);
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/') return WithoutTrailingSlash(xdg) + "/ktscan";
    const std::string home = HomeDirectory();
    if (home.empty()) return "/tmp";
    return WithoutTrailingSlash(home) + "/.cache/ktscan";
}

std::string CacheFilePath() { return CacheDirectory() + "/" KTSCAN_CACHE_FILE_NAME; }

// TMPDIR is where the driver keeps its cache: a directory under TMPDIR, else under the user's
// cache directory.
bool UseSimulationCacheDir(std::string* error) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string dir;
    if (tmpdir != nullptr && *tmpdir != '\0') {
        dir = BaseTempDir() + "/ktscan-sim-" + std::to_string(static_cast<unsigned>(geteuid()));
    } else {
        // The user's own cache directory, made as the driver makes it.
        const std::string base = CacheDirectory();
        // Makes the parent, such as ~/.cache, in case it is missing. The result is ignored because
        // the parent usually exists; if it could not be made, the next call is the one to report
        // it.
        mkdir(base.substr(0, base.find_last_of('/')).c_str(), 0700);
        if (!EnsurePrivateDir(base, error)) return false;
        dir = base + "/simulated";
    }
    if (!EnsurePrivateDir(dir, error)) return false;
    // From here on CacheDirectory() returns `dir` in this process and in children that inherit its
    // environment.
    setenv("TMPDIR", dir.c_str(), 1);
    return true;
}

// The owner file holds one line, such as "path:/tmp/x/scanner.sock". The socket's resolved path is
// used if it can be resolved, else the name as given.
bool ClaimSimulationCache(const std::string& socket, std::string* error) {
    char resolved[PATH_MAX];
    const std::string identity =
        std::string("path:") + (realpath(socket.c_str(), resolved) ? resolved : socket.c_str());
    const std::string owner = CacheDirectory() + "/R415VA.owner";
    const std::string temporary = owner + "." + std::to_string(getpid());
    // Written whole under another name, then put in place: a driver never reads half of it.
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_EXCL and the process id in the name keep two processes from writing the same temporary
    // file. A short write counts as a failure, so a cut line is never renamed into place.
    const std::string text = identity + "\n";
    const bool written =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    if (!written || rename(temporary.c_str(), owner.c_str()) != 0) {
        *error = "cannot write " + owner + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool CacheFileSize(const std::string& path, long long* bytes) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    *bytes = static_cast<long long>(st.st_size);
    return true;
}

// Looks at the entry itself first and at its directory only if there is no entry. An existing
// regular file of this user counts as usable; its contents are not examined.
std::string CacheProblem(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "it is a directory";
        if (S_ISLNK(st.st_mode)) return "it is a symbolic link that cannot be replaced";
        if (!S_ISREG(st.st_mode)) return "it is not a regular file";
        if (st.st_uid != geteuid())
            return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return "";
    }
    // ENOTDIR goes on as well: if /a/b is a file, looking up /a/b/x fails that way, and the
    // directory check below can name /a/b as the culprit.
    if (errno != ENOENT && errno != ENOTDIR) return std::strerror(errno);
    const std::string dir = path.substr(0, path.find_last_of('/'));
    if (stat(dir.c_str(), &st) != 0)
        return "the directory " + dir + " cannot be reached: " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    // Making a file needs both write and search permission on the directory.
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return "no file can be made in " + dir + ": " + std::strerror(errno);
    return "";
}

}  // namespace ktscan_cli
