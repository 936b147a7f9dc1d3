/*
 * Joins the arguments after the socket path into one line, sends it over a Unix stream socket and
 * prints what comes back. Half-closing the socket marks the end of the request while leaving the
 * answer readable, and reading then goes on until the peer closes, an error occurs or a wait runs
 * out. The exit status depends on how the answer begins.
 */
#include "control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace ktscan_sim {

namespace {

// Limits each wait for more data, not the whole exchange: every piece received starts a new wait.
constexpr int kAnswerWaitMs = 30000;

int Usage(const char* why) {
    fprintf(stderr, "ktscan-sim control: %s\nusage: ktscan-sim control PATH COMMAND...\n", why);
    return 2;
}

}  // namespace

int RunControl(int argc, char** argv) {
    if (argc < 4) return Usage("give the control socket and a command (try: help)");
    const std::string path = argv[2];
    std::string line;
    for (int i = 3; i < argc; ++i) {
        if (i > 3) line += ' ';
        line += argv[i];
    }
    if (line.find('\n') != std::string::npos) return Usage("a command is one line");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) return Usage("socket path too long");
    memcpy(a.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        fprintf(stderr, "ktscan-sim control: cannot connect to %s: %s\n", path.c_str(),
                strerror(errno));
        if (fd >= 0) close(fd);
        return 2;
    }
    line += '\n';
    // The daemon answers each line and closes when it has read our end of input.
    bool sent =
        send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    shutdown(fd, SHUT_WR);
    std::string answer;
    while (sent) {
        pollfd p{fd, POLLIN, 0};
        // After a timeout or an error, whatever has already arrived is still printed and judged
        // below.
        if (poll(&p, 1, kAnswerWaitMs) <= 0) break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (answer.empty()) {
        fprintf(stderr, "ktscan-sim control: no answer from %s\n", path.c_str());
        return 2;
    }
    fputs(answer.c_str(), stdout);
    // Tests the prefix only: "ok 3" gives 0, "error: x" gives 1.
    return answer.rfind("ok", 0) == 0 ? 0 : 1;
}

}  // namespace ktscan_sim
