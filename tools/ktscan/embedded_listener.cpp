// The embedded scanner's listener on POSIX: a packet socket in a fresh private directory.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "embedded_scanner.h"

#include <cstdio>
#include "sim/virtual_scanner.h"

namespace ktscan_cli {

// Goes from directory to socket to bind to listen and stops at the first failure. A descriptor
// opened before a later step failed stays in listen_fd_, where CloseListener can close it.
bool EmbeddedScanner::Listen(std::string* error) {
    if (!dir_.Create(BaseTempDir(), error)) return false;
    socket_path_ = dir_.Path() + "/scanner.sock";
    sockaddr_un addr{};
    // The path must leave room for its terminating zero, which the memcpy below copies too; with a
    // 108-byte sun_path the longest path is 107 bytes.
    if (socket_path_.size() >= sizeof addr.sun_path) {
        *error = "the socket path " + socket_path_ + " is too long; set TMPDIR shorter";
        return false;
    }
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        *error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 4) != 0) {
        *error = "cannot listen on " + socket_path_ + ": " + std::strerror(errno);
        return false;
    }
    // Registered only now, because the socket file exists once bind has succeeded.
    dir_.RemoveLater("scanner.sock");
    return true;
}

void EmbeddedScanner::AcceptLoop() {
    // The poll gives up after 50 ms, so an idle loop looks at stop_ about twenty times a second
    // instead of blocking in accept4. Errors and timeouts alike just go round again.
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        int r = poll(&p, 1, 50);
        if (r <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string why;
        // With serve_ set, the scanner's handler passes through it and its result serves the
        // connection; otherwise the scanner attaches directly. A failed connection is reported and
        // the loop goes on accepting.
        const bool served = serve_ ? scanner_->Attach(fd, serve_(scanner_->Handler()), &why)
                                   : scanner_->Attach(fd, &why);
        if (!served)
            std::fprintf(stderr, "ktscan: the virtual scanner cannot serve the driver: %s\n",
                         why.c_str());
    }
}

// Resetting the descriptor to -1 makes a second call harmless: it cannot close a number that the
// system has since given to another file.
void EmbeddedScanner::CloseListener() {
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
}

}  // namespace ktscan_cli
