#include "wire_server.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace ktsim {
namespace {

// Polls `p` for up to `us` microseconds, giving way to other threads between polls. Looking pays
// only while the host thread gets a processor at once: a look that found nothing, or that lost
// the processor to another thread for a while, is followed by messages waited for asleep, twice
// as many each time (up to 4096), until a look finds the message again.
void LookForMessage(pollfd* p, uint32_t us, uint32_t& rest, uint32_t& next_rest) {
    constexpr uint32_t kRestMin = 16, kRestMax = 4096;
    using Clock = std::chrono::steady_clock;
    if (rest > 0) {
        --rest;
        return;
    }
    const auto until = Clock::now() + std::chrono::microseconds(us);
    for (;;) {
        if (poll(p, 2, 0) != 0) {
            next_rest = kRestMin;
            return;
        }
        const auto before = Clock::now();
        if (before >= until) break;
        sched_yield();
        if (Clock::now() - before > std::chrono::microseconds(2 * us)) break;
    }
    rest = std::max(next_rest, kRestMin);
    next_rest = std::min(2 * rest, kRestMax);
}

}  // namespace

bool MakeSeqPacketPair(int fds[2]) {
    return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0;
}

WireServer::WireServer(int fd, MessageHandler handler)
    : fd_(fd), stop_fd_(eventfd(0, EFD_CLOEXEC)), handler_(std::move(handler)) {
    // A thread that cannot be created refuses this one connection, never the process.
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        failure_ = std::string("no thread can be created: ") + e.what();
        finished_.store(true, std::memory_order_release);
    }
}

WireServer::~WireServer() {
    Stop();
    if (fd_ >= 0) close(fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
}

void WireServer::Stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
}

void WireServer::WaitIdle() {
    for (;;) {
        if (Finished()) return;
        // Queue first, then the flag: the flag is raised before a message leaves the queue.
        pollfd p{fd_, POLLIN, 0};
        bool queued = poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
        if (!queued && !handling_.load()) return;
        pollfd none{stop_fd_, 0, 0};
        poll(&none, 1, 1);
    }
}

bool WireServer::SendUnsolicited(const std::vector<uint8_t>& bytes) {
    if (Finished()) return false;
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0;
}

void WireServer::Run() {
    // Large enough for any legal message and for a malformed one we must reject whole.
    std::vector<uint8_t> in(65536 + 8);
    std::vector<uint8_t> reply;
    bool reading = true;
    bool peer_closed = false;
    for (;;) {
        pollfd p[2] = {{fd_, static_cast<short>(reading ? POLLIN : 0), 0}, {stop_fd_, POLLIN, 0}};
        if (const uint32_t look = look_us_.load(std::memory_order_relaxed); look && !peer_closed)
            LookForMessage(p, look, look_rest_, look_next_rest_);
        if (!peer_closed && poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        if (!peer_closed && (p[0].revents & (POLLHUP | POLLERR))) {
            if (!(p[0].revents & POLLIN)) break;
            // The host has gone with messages still queued: see below.
            peer_closed = true;
        }
        if (!peer_closed && !(p[0].revents & POLLIN)) continue;
        handling_.store(true);
        ssize_t n = recv(fd_, in.data(), in.size(), MSG_TRUNC | (peer_closed ? MSG_DONTWAIT : 0));
        if (n < 0) {
            handling_.store(false);
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;  // peer closed, nothing left
        last_message_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                            std::memory_order_relaxed);
        size_t got = static_cast<size_t>(n) > in.size() ? in.size() : static_cast<size_t>(n);
        HostMessage msg = ParseHostMessage(std::span<const uint8_t>(in.data(), got));
        if (static_cast<size_t>(n) > in.size()) {
            msg.valid = false;
            msg.error = "message too long";
        }
        // A host that has closed its end still had its writes delivered (its send had
        // completed, as a bulk OUT transfer has once the write returns), but nobody waits for
        // the answer to its read requests any more: they are dropped unanswered, as a cancelled
        // IN transfer is, so they take no image data or memory bytes meant for someone else.
        if (peer_closed && msg.valid && msg.command == HostCommand::Read) {
            handling_.store(false);
            continue;
        }
        reply.clear();
        Reaction r = handler_(msg, reply);
        if (r == Reaction::Close) break;
        if (r == Reaction::StopReading) {
            reading = false;
            handling_.store(false);
            if (peer_closed) break;
            continue;
        }
        if (r == Reaction::Continue && msg.valid && msg.command == HostCommand::Read) {
            if (reply.size() > msg.count) reply.resize(msg.count);
            if (send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
        }
        handling_.store(false);
    }
    handling_.store(false);
    // The descriptor stays open (other threads may still look at it) until the server is
    // destroyed; shutting it down is what tells the host that the connection has ended.
    shutdown(fd_, SHUT_RDWR);
    finished_.store(true, std::memory_order_release);
}

}  // namespace ktsim
