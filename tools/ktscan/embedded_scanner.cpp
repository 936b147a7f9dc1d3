/*
 * Runs a virtual scanner inside the process and lets clients reach it through a Unix socket. Start
 * prepares the directory, the scanner with its page and the listening socket, and only then starts
 * the threads: one accepts connections and hands each to the scanner, an optional second one
 * presses a button at intervals. The destructor stops and joins both before it detaches the
 * scanner. The threads share the object's members, with stop_ as their common signal to end.
 */
#include "embedded_scanner.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "embedded_timing.h"
#include "sim/faults.h"
#include "sim/virtual_scanner.h"

namespace ktscan_cli {

std::unique_ptr<EmbeddedScanner> EmbeddedScanner::Start(const DeviceOptions& options,
                                                        std::string* error) {
    // From here on each early return destroys `self`, and the destructor copes with a half-built
    // object: it joins only threads that were started and closes only a socket that was opened.
    std::unique_ptr<EmbeddedScanner> self(new EmbeddedScanner());
    if (!self->dir_.Create(BaseTempDir(), error)) return nullptr;
    self->socket_path_ = self->dir_.Path() + "/scanner.sock";
    sockaddr_un addr{};
    if (self->socket_path_.size() >= sizeof addr.sun_path) {
        *error = "the socket path " + self->socket_path_ + " is too long; set TMPDIR shorter";
        return nullptr;
    }
    // No trace: nobody reads it here, and a page's polls would fill it.
    ktsim::ScannerConfig config;
    config.trace_limit = 0;
    EmbeddedTiming timing = EmbeddedScannerTiming();
    self->serve_ = std::move(timing.serve);
    self->scanner_ = std::make_unique<ktsim::VirtualScanner>(std::move(timing.time), config);
    if (options.document.empty()) {
        self->scanner_->LoadTestChart();
    } else {
        std::string why;
        if (!self->scanner_->LoadDocument(options.document, &why)) {
            *error = "--document " + options.document + ": " + why;
            return nullptr;
        }
    }
    self->listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (self->listen_fd_ < 0) {
        *error = std::string("cannot create a socket: ") + std::strerror(errno);
        return nullptr;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, self->socket_path_.c_str(), self->socket_path_.size() + 1);
    if (bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(self->listen_fd_, 4) != 0) {
        *error = "cannot listen on " + self->socket_path_ + ": " + std::strerror(errno);
        return nullptr;
    }
    self->dir_.RemoveLater("scanner.sock");
    // The new thread reads listen_fd_, serve_ and scanner_ without a lock, so all three must be
    // final by now. The raw pointer stays valid because the destructor joins the thread.
    self->acceptor_ = std::thread([s = self.get()] { s->AcceptLoop(); });
    if (!options.sim_press.empty()) {
        int button = 1;
        double seconds = 0;
        // "2@5" gives button 2 after 5 seconds. A part that sscanf cannot read keeps its default,
        // button 1 or 0 seconds.
        std::sscanf(options.sim_press.c_str(), "%d@%lf", &button, &seconds);
        self->presser_ =
            std::thread([s = self.get(), button, seconds] { s->PressLoop(button, seconds); });
    }
    return self;
}

EmbeddedScanner::~EmbeddedScanner() {
    {
        // Without the lock, stop_ could change just after PressLoop has tested it and before it
        // sleeps; the notification would be lost and the join would last until the wait ran out.
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (presser_.joinable()) presser_.join();
    if (acceptor_.joinable()) acceptor_.join();
    // Comes after the join, so that the acceptor cannot attach another connection afterwards.
    if (scanner_) scanner_->Detach();
    if (listen_fd_ >= 0) close(listen_fd_);
}

void EmbeddedScanner::Disconnect() { scanner_->InjectFault(ktsim::Fault::Disconnect()); }

void EmbeddedScanner::AcceptLoop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        int r = poll(&p, 1, 50);
        if (r <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (serve_)
            scanner_->Attach(fd, serve_(scanner_->Handler()));
        else
            scanner_->Attach(fd);
    }
}

void EmbeddedScanner::PressLoop(int button, double seconds) {
    // Buttons count from 1 on the command line and from 0 in the enum.
    const auto b = static_cast<ktsim::Button>(button - 1);
    std::unique_lock<std::mutex> lock(mu_);
    // Pressed at `seconds` and then every few seconds, held one second each time, so that a
    // batch waiting for the button gets one press per page.
    auto wait = std::chrono::duration<double>(seconds);
    // wait_for returns true only once stop_ is set, so a timeout is the normal way into the body.
    // With seconds = 5 the button goes down at 5, up at 6 and down again at 9.
    while (!cv_.wait_for(lock, wait, [this] { return stop_.load(); })) {
        scanner_->Press(b);
        if (cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_.load(); })) break;
        scanner_->Release(b);
        wait = std::chrono::duration<double>(3.0);
    }
}

}  // namespace ktscan_cli
