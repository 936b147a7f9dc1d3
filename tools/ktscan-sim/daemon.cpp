#include "daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "listen_socket.h"
#include "sim/control_commands.h"
#include "sim/virtual_scanner.h"
#include "trace_file.h"

namespace ktscan_sim {

namespace {

// Write end of the signal pipe, global because the handler is given no context. It has to be set
// before the handlers are installed.
int g_signal_pipe = -1;

void OnSignal(int) {
    char c = 1;
    // write may be called from a signal handler. The pipe is non-blocking, so a full one cannot
    // hang it, and a byte lost that way does not matter because unread ones already wake the loop.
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
        // The old descriptor goes to the source object, so assigning from a temporary closes it at
        // the end of that statement. When vector::erase shifts clients down, the removed
        // descriptor ends up in the last element, which is then destroyed.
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
    // Create this only once listening on the path has succeeded, because the destructor unlinks
    // the path without checking who made the file.
    explicit SocketFile(std::string path) : path_(std::move(path)) {}
    ~SocketFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }

  private:
    std::string path_;
};

void Reply(int fd, const std::string& text) {
    std::string line = text + "\n";
    [[maybe_unused]] ssize_t r = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

using SteadyClock = std::chrono::steady_clock;

struct ControlClient {
    Fd fd;
    std::string pending;
    SteadyClock::time_point last_active;
};

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxClients = 64;
// A control connection that sends nothing for this long is closed: idle clients never keep
// the others out.
constexpr auto kControlIdleTimeout = std::chrono::seconds(30);
// Driver connections served at once. A host may sit idle between scans, so its connection is
// kept; only when every place is taken is the one idle the longest beyond this time closed to
// make room (its next exchange fails and its host can connect again). With none idle that long,
// the new connection is refused with the reason.
constexpr size_t kMaxConnections = 64;
constexpr auto kDriverIdleTimeout = std::chrono::seconds(10);

// Writes one log line per reason and second at most; the lines left out are counted in the next
// one, so a flood of malformed messages cannot flood the log.
class RateLimitedLog {
  public:
    void Say(const std::string& line) {
        std::lock_guard<std::mutex> l(mu_);
        const auto now = SteadyClock::now();
        if (now - window_ < std::chrono::seconds(1)) {
            ++left_out_;
            return;
        }
        if (left_out_ > 0)
            fprintf(stderr, "ktscan-sim: (%llu similar lines left out)\n",
                    static_cast<unsigned long long>(left_out_));
        fprintf(stderr, "ktscan-sim: %s\n", line.c_str());
        window_ = now;
        left_out_ = 0;
    }

  private:
    std::mutex mu_;
    SteadyClock::time_point window_{};
    uint64_t left_out_ = 0;
};

// Refuses a control client with a reply it can read: what it sent is taken first, since
// closing a socket with unread input would reset the connection and lose the reply.
void RefuseControl(int fd, const std::string& why) {
    Reply(fd, why);
    shutdown(fd, SHUT_WR);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    for (int i = 0; i < 16 && poll(&p, 1, 50) > 0; ++i)
        if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
    close(fd);
}
constexpr int kMaxDefaultSockets = 100;

// Refuses a driver's connection with the one message its driver reports. Reading is shut down
// before what it sent is taken, so nothing more can arrive: a socket closed with unread input
// would reset the connection, and the refusal would be lost.
void RefuseDriver(int fd, const std::string& why) {
    const std::vector<uint8_t> refusal =
        ktsim::RefusalMessage("ktscan-sim refused the connection: " + why);
    [[maybe_unused]] ssize_t r =
        send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_RDWR);
    char buf[256];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC) > 0) {
    }
    close(fd);
}

// One command; a failure inside it (out of memory loading a page, say) is that command's
// answer, not the daemon's end.
std::string Execute(ktsim::VirtualScanner& scanner, const std::string& line) {
    try {
        return ktsim::ExecuteControlCommand(scanner, line);
    } catch (const std::bad_alloc&) {
        return "error: not enough memory for this command";
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

// Serves a driver's connection; false with the reason when it cannot be served (no thread or
// no memory for it), the driver told why and the other connections going on as before.
bool Attach(ktsim::VirtualScanner& scanner, int fd, std::string* why) {
    const int kept = dup(fd);  // for the refusal, once the scanner has let its own go
    bool served = false;
    try {
        served = scanner.Attach(fd, why);
    } catch (const std::bad_alloc&) {
        *why = "not enough memory for the connection";
        close(fd);
    }
    if (kept >= 0 && served) close(kept);
    if (kept >= 0 && !served) RefuseDriver(kept, *why);
    return served;
}

// Handles what a control client sent; false when the client is to be dropped.
bool Serve(ControlClient& c, ktsim::VirtualScanner& scanner) {
    char buf[1024];
    ssize_t n = read(c.fd.get(), buf, sizeof buf);
    // Zero is the client's end of input and drops it; an interrupted or empty read keeps it for
    // the next poll.
    if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
    c.pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may hold several commands or part of one: from "a\nb\nc", a and b are run and
    // answered in order, and c stays pending.
    while ((nl = c.pending.find('\n')) != std::string::npos) {
        std::string line = c.pending.substr(0, nl);
        c.pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find('\0') != std::string::npos) {
            Reply(c.fd.get(), "error: command contains a NUL byte");
            continue;
        }
        Reply(c.fd.get(), Execute(scanner, line));
    }
    // Only unfinished text is left here, so this bounds what a client that sends no newline can
    // make the daemon hold. Exactly 4096 bytes still pass.
    if (c.pending.size() > kMaxLine) {
        Reply(c.fd.get(), "error: command line longer than 4096 bytes");
        return false;
    }
    return true;
}

// The sockets the daemon listens on, and the files it removes at the end.
struct Sockets {
    // Members are destroyed in reverse order, so the socket files are unlinked while their
    // descriptors are still open.
    Fd device, control;
    std::unique_ptr<SocketFile> device_file, control_file;
    std::string device_path, control_path;
};

bool ListenOn(const std::string& device, const std::string& control, Sockets* s, std::string* error,
              bool* in_use) {
    s->device = Fd(ListenAt(device, SOCK_SEQPACKET, error, in_use));
    if (s->device.get() < 0) return false;
    s->device_file = std::make_unique<SocketFile>(device);
    s->device_path = device;
    if (!control.empty()) {
        // in_use is not passed here, so a failing control socket does not itself send OpenSockets
        // on to the next number.
        s->control = Fd(ListenAt(control, SOCK_STREAM, error));
        if (s->control.get() < 0) {
            // Undoes the device socket, so a failed call leaves neither a file nor an open
            // descriptor behind.
            s->device_file.reset();
            s->device = Fd();
            return false;
        }
        s->control_file = std::make_unique<SocketFile>(control);
        s->control_path = control;
    }
    return true;
}

// The given sockets, or the first default pair whose device socket nobody answers on.
bool OpenSockets(const Options& o, Sockets* s, std::string* error) {
    if (!o.socket_path.empty()) return ListenOn(o.socket_path, o.control_path, s, error, nullptr);
    std::string dir;
    if (!DefaultSocketDir(&dir, error)) return false;
    for (int n = 1; n <= kMaxDefaultSockets; ++n) {
        // For n = 1 the pair is sim-1.sock and sim-1.ctl; a control path given in the options
        // replaces the second for every n.
        const std::string base = dir + "/sim-" + std::to_string(n);
        bool in_use = false;
        if (ListenOn(base + ".sock", o.control_path.empty() ? base + ".ctl" : o.control_path, s,
                     error, &in_use))
            return true;
        // Failures other than a device socket in use end the search, keeping the error already
        // reported.
        if (!in_use) return false;
    }
    *error = "the default sockets sim-1 .. sim-" + std::to_string(kMaxDefaultSockets) + " in " +
             dir + " are all in use";
    return false;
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
    ktsim::VirtualScanner scanner(ktsim::ScaledRealTime(1.0), config);
    RateLimitedLog rejections;
    scanner.OnRejected(
        [&rejections](const std::string& why) { rejections.Say("rejected a message: " + why); });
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
    Sockets sockets;
    if (!OpenSockets(o, &sockets, &error)) {
        fprintf(stderr, "ktscan-sim: %s\n", error.c_str());
        return 2;
    }
    fprintf(stderr, "ktscan-sim: serving %s%s%s (seed %llu)\n", sockets.device_path.c_str(),
            sockets.control_path.empty() ? "" : ", control ", sockets.control_path.c_str(),
            static_cast<unsigned long long>(o.seed));

    std::vector<ControlClient> clients;
    size_t connections = 0;
    for (;;) {
        const size_t now_serving = scanner.Connections();
        if (now_serving < connections)
            fprintf(stderr, "ktscan-sim: driver disconnected (%zu connected)\n", now_serving);
        connections = now_serving;
        std::vector<pollfd> fds;
        fds.push_back({sig_read.get(), POLLIN, 0});
        fds.push_back({sockets.device.get(), POLLIN, 0});
        fds.push_back({sockets.control.get(), POLLIN, 0});
        for (auto& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
        int r = poll(fds.data(), fds.size(), connections ? 100 : 500);
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "ktscan-sim: poll: %s\n", strerror(errno));
            break;
        }
        // Polled above: a client that sent something is served below, whatever its idle time.
        const auto idle_since = SteadyClock::now() - kControlIdleTimeout;
        for (size_t i = clients.size(); i-- > 0;)
            if (r <= 0 || fds[3 + i].revents == 0)
                if (clients[i].last_active < idle_since) clients.erase(clients.begin() + i);
        if (r > 0 && clients.size() + 3 != fds.size()) continue;  // the indexes moved: poll again
        if (r <= 0) continue;
        if (fds[0].revents) break;
        const size_t polled = clients.size();  // clients accepted below were not polled yet
        if (fds[1].revents & POLLIN) {
            int fd = accept4(sockets.device.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && connections >= kMaxConnections &&
                scanner.CloseIdlest(kDriverIdleTimeout)) {
                connections = scanner.Connections();
                fprintf(stderr,
                        "ktscan-sim: closed the driver connection idle the longest to make room\n");
            }
            if (fd >= 0 && connections >= kMaxConnections) {
                const std::string why =
                    std::to_string(connections) + " drivers are connected, none idle for " +
                    std::to_string(std::chrono::seconds(kDriverIdleTimeout).count()) + " s";
                fprintf(stderr, "ktscan-sim: refused a driver: %s\n", why.c_str());
                RefuseDriver(fd, why);
            } else if (fd >= 0) {
                std::string why;
                if (Attach(scanner, fd, &why)) {
                    connections = scanner.Connections();
                    fprintf(stderr, "ktscan-sim: driver connected (%zu connected)\n", connections);
                } else {
                    fprintf(stderr, "ktscan-sim: refused a driver: %s\n", why.c_str());
                }
            }
        }
        if (fds[2].revents & POLLIN) {
            int fd = accept4(sockets.control.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                if (clients.size() >= kMaxClients)
                    RefuseControl(fd, "error: too many control connections");
                else
                    clients.push_back({Fd(fd), {}, SteadyClock::now()});
            }
        }
        for (size_t i = polled; i-- > 0;) {
            short ev = fds[3 + i].revents;
            if (!ev) continue;
            clients[i].last_active = SteadyClock::now();
            if (!(ev & POLLIN) || !Serve(clients[i], scanner)) clients.erase(clients.begin() + i);
        }
    }
    scanner.Detach();
    if (!o.trace_file.empty()) {
        const ktsim::TraceView trace = scanner.Trace();
        std::string why;
        if (!WriteTraceFile(o.trace_file, trace.Dump(trace.size()), &why)) {
            fprintf(stderr, "ktscan-sim: cannot write the trace to %s: %s\n", o.trace_file.c_str(),
                    why.c_str());
            return 1;
        }
    }
    fprintf(stderr, "ktscan-sim: stopped\n");
    return 0;
}

}  // namespace ktscan_sim
