#include "daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "listen_socket.h"
#include "sim/control_commands.h"
#include "sim/virtual_scanner.h"

namespace ktscan_sim {

namespace {

int g_signal_pipe = -1;

void OnSignal(int) {
    char c = 1;
    [[maybe_unused]] ssize_t r = write(g_signal_pipe, &c, 1);
}

// Closes a descriptor when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Removes the socket file this process created.
class SocketFile {
  public:
    explicit SocketFile(std::string path) : path_(std::move(path)) {}
    ~SocketFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }

  private:
    std::string path_;
};

struct ControlClient {
    Fd fd;
    std::string pending;
};

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxClients = 16;

void Reply(int fd, const std::string& text) {
    std::string line = text + "\n";
    [[maybe_unused]] ssize_t r = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

// Handles what a control client sent; false when the client is to be dropped.
bool Serve(ControlClient& c, ktsim::VirtualScanner& scanner) {
    char buf[1024];
    ssize_t n = read(c.fd.get(), buf, sizeof buf);
    if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
    c.pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = c.pending.find('\n')) != std::string::npos) {
        std::string line = c.pending.substr(0, nl);
        c.pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find('\0') != std::string::npos) {
            Reply(c.fd.get(), "error: command contains a NUL byte");
            continue;
        }
        Reply(c.fd.get(), ktsim::ExecuteControlCommand(scanner, line));
    }
    if (c.pending.size() > kMaxLine) {
        Reply(c.fd.get(), "error: command line longer than 4096 bytes");
        return false;
    }
    return true;
}

}  // namespace

int RunDaemon(const Options& o) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "ktscan-sim: pipe: %s\n", strerror(errno));
        return 1;
    }
    Fd sig_read(pipefd[0]), sig_write(pipefd[1]);
    g_signal_pipe = sig_write.get();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    ktsim::ScannerConfig config;
    config.seed = o.seed;
    // The trace only when asked for, as a ring of the latest transactions.
    config.trace_limit = o.trace_file.empty() ? 0 : kTraceRing;
    ktsim::VirtualScanner scanner(ktsim::ScaledRealTime(o.speed), config);
    scanner.OnRejected([](const std::string& why) {
        fprintf(stderr, "ktscan-sim: rejected a message: %s\n", why.c_str());
    });
    if (o.document.empty()) {
        scanner.LoadTestChart();
    } else {
        std::string error;
        if (!scanner.LoadDocument(o.document, &error)) {
            fprintf(stderr, "ktscan-sim: cannot load document: %s\n", error.c_str());
            return 2;
        }
    }

    std::string error;
    Fd device(ListenAt(o.socket_path, SOCK_SEQPACKET, &error));
    if (device.get() < 0) {
        fprintf(stderr, "ktscan-sim: %s\n", error.c_str());
        return 2;
    }
    SocketFile device_file(o.socket_path);
    Fd control;
    std::unique_ptr<SocketFile> control_file;
    if (!o.control_path.empty()) {
        control = Fd(ListenAt(o.control_path, SOCK_STREAM, &error));
        if (control.get() < 0) {
            fprintf(stderr, "ktscan-sim: %s\n", error.c_str());
            return 2;
        }
        control_file = std::make_unique<SocketFile>(o.control_path);
    }
    fprintf(stderr, "ktscan-sim: serving %s%s%s (seed %llu, speed %g)\n", o.socket_path.c_str(),
            o.control_path.empty() ? "" : ", control ", o.control_path.c_str(),
            static_cast<unsigned long long>(o.seed), o.speed);

    std::vector<ControlClient> clients;
    bool serving = false;
    for (;;) {
        if (serving && !scanner.Serving()) {
            serving = false;
            scanner.Detach();
            fprintf(stderr, "ktscan-sim: driver disconnected\n");
        }
        std::vector<pollfd> fds;
        fds.push_back({sig_read.get(), POLLIN, 0});
        fds.push_back({serving ? -1 : device.get(), POLLIN, 0});
        fds.push_back({control.get(), POLLIN, 0});
        for (auto& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
        int r = poll(fds.data(), fds.size(), serving ? 50 : 500);
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "ktscan-sim: poll: %s\n", strerror(errno));
            break;
        }
        if (r <= 0) continue;
        if (fds[0].revents) break;
        const size_t polled = clients.size();  // clients accepted below were not polled yet
        if (fds[1].revents & POLLIN) {
            int fd = accept4(device.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                scanner.Attach(fd);
                serving = true;
                fprintf(stderr, "ktscan-sim: driver connected\n");
            }
        }
        if (fds[2].revents & POLLIN) {
            int fd = accept4(control.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (clients.size() >= kMaxClients) {
                    Reply(fd, "error: too many control connections");
                    close(fd);
                } else {
                    clients.push_back({Fd(fd), {}});
                }
            }
        }
        for (size_t i = polled; i-- > 0;) {
            short ev = fds[3 + i].revents;
            if (!ev) continue;
            if (!(ev & POLLIN) || !Serve(clients[i], scanner)) clients.erase(clients.begin() + i);
        }
    }
    scanner.Detach();
    if (!o.trace_file.empty()) {
        const ktsim::TraceView trace = scanner.Trace();
        FILE* f = fopen(o.trace_file.c_str(), "w");
        bool written = f && fputs(trace.Dump(trace.size()).c_str(), f) >= 0;
        if (f && fclose(f) != 0) written = false;
        if (!written) {
            fprintf(stderr, "ktscan-sim: cannot write the trace to %s\n", o.trace_file.c_str());
            return 1;
        }
    }
    fprintf(stderr, "ktscan-sim: stopped\n");
    return 0;
}

}  // namespace ktscan_sim
