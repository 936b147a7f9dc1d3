#include "device_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "clock_internal.h"

namespace kt::platform {
namespace {

int ConnectSocket(const char* path) {
    sockaddr_un addr{};
    size_t len = std::strlen(path);
    if (len >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, len + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool Usable(const DeviceHandle& h) { return h.state == DeviceHandle::State::Open && h.fd >= 0; }

TransferResult FromErrno() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? TransferResult::Pending
                                                                     : TransferResult::Failed;
}

// One poll slice; returns 1 ready, 0 not yet, -1 error or hang-up without data.
int PollOnce(const DeviceHandle& h, bool for_write, int slice_ms) {
    pollfd p{h.fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int r = poll(&p, 1, slice_ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    if (p.revents & (for_write ? POLLOUT : POLLIN)) return 1;
    return -1;  // POLLHUP, POLLERR or POLLNVAL
}

}  // namespace

bool OpenDevice(const char* path, DeviceHandle& h) {
    h = DeviceHandle{};
    h.state = DeviceHandle::State::Invalid;
    struct stat st {};
    if (path == nullptr || stat(path, &st) != 0) return false;
    int fd = -1;
    if (S_ISSOCK(st.st_mode)) {
        fd = ConnectSocket(path);
        h.is_socket = true;
    } else if (S_ISCHR(st.st_mode)) {
        fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) return false;  // also: a path that is neither a socket nor a device
    h.fd = fd;
    h.state = DeviceHandle::State::Open;
    return true;
}

void CloseDevice(DeviceHandle& h) {
    if (h.fd >= 0) close(h.fd);
    h = DeviceHandle{};
}

TransferResult TryWrite(const DeviceHandle& h, const uint8_t* bytes, size_t count, size_t& moved,
                        bool answered) {
    moved = 0;
    if (!Usable(h)) return TransferResult::Failed;
    if (h.is_socket) detail::MessageSent();
    ssize_t n = h.is_socket ? send(h.fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT)
                            : write(h.fd, bytes, count);
    if (n < 0 && h.is_socket) detail::MessageNotSent();
    if (n < 0) return FromErrno();
    if (h.is_socket && !answered) detail::AwaitMessagesHandled();
    moved = static_cast<size_t>(n);
    return TransferResult::Done;
}

TransferResult TryRead(const DeviceHandle& h, uint8_t* buffer, size_t count, size_t& moved) {
    moved = 0;
    if (!Usable(h)) return TransferResult::Failed;
    ssize_t n = h.is_socket ? recv(h.fd, buffer, count, MSG_DONTWAIT) : read(h.fd, buffer, count);
    if (n < 0) return FromErrno();
    moved = static_cast<size_t>(n);
    return TransferResult::Done;
}

void DiscardStaleAnswers(const DeviceHandle& h) {
    if (!Usable(h) || !h.is_socket) return;
    uint8_t scratch;
    // A message longer than the buffer is dropped whole on a packet socket.
    while (recv(h.fd, &scratch, 1, MSG_DONTWAIT | MSG_TRUNC) > 0) {
    }
}

bool WaitDeviceReady(const DeviceHandle& h, bool for_write, uint32_t timeout_ms) {
    if (!Usable(h)) return false;
    if (!VirtualClockActive()) {
        uint64_t deadline = NowMicros() + uint64_t{timeout_ms} * 1000;
        for (;;) {
            uint64_t now = NowMicros();
            if (now >= deadline) return false;
            int slice = static_cast<int>((deadline - now + 999) / 1000);
            int r = PollOnce(h, for_write, slice);
            if (r != 0) return r > 0;
        }
    }
    // Virtual clock: the thread holds the clock while the device may still answer; once the
    // device side declares itself silent the wait stops holding it, so the deadline arrives
    // as soon as every other thread lets time move.
    uint64_t deadline = NowMicros() + uint64_t{timeout_ms} * 1000;
    for (;;) {
        int r = PollOnce(h, for_write, 1);
        if (r != 0) return r > 0;
        if (NowMicros() >= deadline) return false;
        if (VirtualDeviceIsSilent()) {
            std::unique_lock<std::mutex> lock(detail::WaitMutex());
            detail::TimedWait(lock, deadline, detail::SilenceKey(),
                              [] { return !detail::DeviceSilentLocked(); });
        }
    }
}

}  // namespace kt::platform
