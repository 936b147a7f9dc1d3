#include "temp_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kt::platform {
namespace {

constexpr const char kCacheSubdirectory[] = "ktscan";

std::string HomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return "";
}

// The per-user cache directory, without its trailing slash; "" when the user has no home.
// `base` is created as well when it is the default ~/.cache.
std::string UserCacheDirectory() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        std::string home = HomeDirectory();
        if (home.empty()) return "";
        base = home + "/.cache";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // Missing directories are made private; existing ones are left as they are.
    mkdir(base.c_str(), 0700);
    std::string dir = base + "/" + kCacheSubdirectory;
    mkdir(dir.c_str(), 0700);
    return dir;
}

// A directory of this user's that nobody else can write, reached without following a link.
bool OwnPrivateDirectory(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 022) == 0;
}

}  // namespace

std::string PrivateStateDirectory() {
    std::vector<std::string> parents;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') parents.emplace_back(runtime);
    parents.push_back("/run/user/" + std::to_string(static_cast<unsigned>(geteuid())));
    for (std::string parent : parents) {
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        if (!OwnPrivateDirectory(parent)) continue;
        const std::string dir = parent + "/" + kCacheSubdirectory;
        mkdir(dir.c_str(), 0700);
        if (OwnPrivateDirectory(dir)) return dir;
    }
    std::string cache = UserCacheDirectory();
    if (!cache.empty() && OwnPrivateDirectory(cache) &&
        OwnPrivateDirectory(cache.substr(0, cache.find_last_of('/'))))
        return cache;
    return "";
}

size_t TempDirectory(char* out, size_t capacity) {
    std::string dir;
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && *tmpdir != '\0') {
        dir = tmpdir;
    } else {
        dir = UserCacheDirectory();
        // No home at all: the system's temporary directory, where the file checks still keep
        // another user's planted file from being used.
        if (dir.empty()) dir = "/tmp";
    }
    const bool slash = dir.back() == '/';
    const size_t total = dir.size() + (slash ? 0 : 1);
    if (out == nullptr || total + 1 > capacity) return 0;
    std::memcpy(out, dir.data(), dir.size());
    if (!slash) out[dir.size()] = '/';
    out[total] = '\0';
    return total;
}

}  // namespace kt::platform
