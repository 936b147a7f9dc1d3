#include "listen_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ktscan_sim {

namespace {

bool Address(const std::string& path, sockaddr_un* a, std::string* error) {
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a->sun_path) {
        *error = "socket path must be 1.." + std::to_string(sizeof a->sun_path - 1) + " bytes";
        return false;
    }
    memcpy(a->sun_path, path.c_str(), path.size());
    return true;
}

// True when `path` is a socket of ours that refuses connections.
bool StaleSocketOfOurs(const std::string& path, int type, const sockaddr_un& a,
                       std::string* error) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISSOCK(st.st_mode)) {
        *error = path + " exists and is not a socket";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *error = path + " is a socket of another user";
        return false;
    }
    int probe = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    int r = connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    int e = errno;
    close(probe);
    if (r == 0) {
        *error = path + " is in use by a running server";
        return false;
    }
    if (e != ECONNREFUSED) {
        *error = path + ": " + strerror(e);
        return false;
    }
    return true;
}

}  // namespace

int ListenAt(const std::string& path, int type, std::string* error) {
    sockaddr_un a;
    if (!Address(path, &a, error)) return -1;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!StaleSocketOfOurs(path, type, a, error)) return -1;
        if (unlink(path.c_str()) != 0) {
            *error = "cannot remove stale socket " + path + ": " + strerror(errno);
            return -1;
        }
    }
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    // The socket file is created with the mode the umask leaves: make that 0600.
    mode_t old = umask(0177);
    int r = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    int e = errno;
    umask(old);
    if (r != 0) {
        *error = "cannot bind " + path + ": " + strerror(e);
        close(fd);
        return -1;
    }
    if (chmod(path.c_str(), 0600) != 0 || listen(fd, 4) != 0) {
        *error = "cannot listen on " + path + ": " + strerror(errno);
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    return fd;
}

}  // namespace ktscan_sim
