#include "device_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "driver_env.h"
#include "platform/clock.h"

namespace kt::test {
namespace {

// On virtual time the driver's next message follows an answer within microseconds of real
// time: the device thread looks this long before it sleeps.
constexpr uint32_t kVirtualLookUs = 50;

}  // namespace

DeviceListener::DeviceListener(ktsim::MessageHandler handler)
    : path_(TempPath("dev.sock")), handler_(std::move(handler)) {
    // The path carries this process's id: an entry left there by an earlier process of the same
    // id (one that ended without its destructors, such as a forked child) is stale.
    unlink(path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // The name carries this process's id: a file under it is a leftover of an ended process
    // that had the same id and did not get to remove its socket.
    unlink(path_.c_str());
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 4) != 0)
        throw std::runtime_error("cannot listen on " + path_);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { AcceptLoop(); });
}

DeviceListener::~DeviceListener() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(stop_fd_, &one, sizeof one);
    thread_.join();
    DropConnection();
    close(listen_fd_);
    close(stop_fd_);
    unlink(path_.c_str());
}

void DeviceListener::WaitIdle() {
    // A connection still waiting in the backlog has not been handed to a server yet.
    // Accepting happens under the same lock, so a connection is either in the backlog or has
    // its server.
    for (;;) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) {
                if (server_) server_->WaitIdle();
                return;
            }
        }
        poll(nullptr, 0, 1);
    }
}

bool DeviceListener::SendUnsolicited(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> l(mutex_);
    return server_ && server_->SendUnsolicited(bytes);
}

void DeviceListener::DropConnection() {
    std::unique_ptr<ktsim::WireServer> old;
    {
        std::lock_guard<std::mutex> l(mutex_);
        old = std::move(server_);
    }
    old.reset();  // stops the thread and closes the connection
}

void DeviceListener::AcceptLoop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        std::lock_guard<std::mutex> l(mutex_);
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        server_ = std::make_unique<ktsim::WireServer>(fd, handler_);  // replaces an older one
        if (platform::VirtualClockActive()) server_->LookBeforeSleeping(kVirtualLookUs);
    }
}

}  // namespace kt::test
