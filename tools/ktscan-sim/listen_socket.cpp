/*
 * Binds Unix-domain sockets for their owner alone and prepares the directory of the default ones.
 * ListenAt checks the path, clears away a dead socket left there, then binds and listens;
 * DefaultSocketDir creates its directory and then judges what is really there. Both report failure
 * through `error` and print nothing. ListenAt changes the process-wide umask for a moment, so
 * files that other threads create just then get the tighter mode too.
 */
#include "listen_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ktscan_sim {

namespace {

// The path must leave room for the final NUL that the memset supplies: with the 108-byte sun_path
// of Linux, 107 bytes pass and 108 are refused.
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
bool StaleSocketOfOurs(const std::string& path, int type, const sockaddr_un& a, std::string* error,
                       bool* in_use) {
    struct stat st;
    // lstat judges a symbolic link itself, so a link to a socket fails the next test instead of
    // being followed.
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISSOCK(st.st_mode)) {
        *error = path + " exists and is not a socket";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *error = path + " is a socket of another user";
        return false;
    }
    // The only sure test for a listener is to connect. The probe uses the caller's socket type, as
    // a mismatch gives a different error from a refusal.
    int probe = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    int r = connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    // Saved at once because close may overwrite errno.
    int e = errno;
    close(probe);
    if (r == 0) {
        *in_use = true;
        *error = path + " is in use by a running server";
        return false;
    }
    // Only a refusal shows that nobody listens; after any other error the file is left in place.
    if (e != ECONNREFUSED) {
        *error = path + ": " + strerror(e);
        return false;
    }
    return true;
}

}  // namespace

int ListenAt(const std::string& path, int type, std::string* error, bool* in_use) {
    bool ignored = false;
    if (!in_use) in_use = &ignored;
    *in_use = false;
    sockaddr_un a;
    if (!Address(path, &a, error)) return -1;
    struct stat st;
    // bind fails on any existing file, even a socket whose server is gone, so a stale one has to
    // be removed first.
    if (lstat(path.c_str(), &st) == 0) {
        if (!StaleSocketOfOurs(path, type, a, error, in_use)) return -1;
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
        *in_use = e == EADDRINUSE;  // another server took it since the look above
        *error = "cannot bind " + path + ": " + strerror(e);
        // The path is not unlinked here: whatever occupies it was not made by this call.
        close(fd);
        return -1;
    }
    // Connections are refused until listen, so the mode is settled before a client can get in.
    if (chmod(path.c_str(), 0600) != 0 || listen(fd, 4) != 0) {
        *error = "cannot listen on " + path + ": " + strerror(errno);
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    return fd;
}

bool DefaultSocketDir(std::string* dir, std::string* error) {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    // A relative value is ignored. "/run/user/1000" gives "/run/user/1000/ktscan"; without it,
    // user 1000 gets "/tmp/ktscan-1000".
    if (runtime && *runtime == '/') {
        *dir = std::string(runtime) + "/ktscan";
    } else {
        *dir = "/tmp/ktscan-" + std::to_string(static_cast<unsigned>(geteuid()));
    }
    // An existing directory is no error yet; the checks below decide whether it will do.
    if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + *dir + ": " + strerror(errno);
        return false;
    }
    // Checked through a descriptor opened without following a link, so that what is checked
    // is what the sockets go into.
    int fd = open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = *dir + " is not a directory of its own: " + strerror(errno);
        return false;
    }
    struct stat st;
    const bool ok = fstat(fd, &st) == 0;
    close(fd);
    if (!ok || st.st_uid != geteuid()) {
        *error = *dir + " belongs to another user; refusing to use it";
        return false;
    }
    // Any group or other bit is enough to refuse: 0750 leaves 050, while 0700 leaves 0.
    if ((st.st_mode & 077) != 0) {
        *error = *dir + " is open to other users; make it 0700";
        return false;
    }
    return true;
}

}  // namespace ktscan_sim
