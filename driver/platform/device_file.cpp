#include "device_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "clock_internal.h"
#include "debug_trace.h"
#include "platform/usb/device_kind.h"
#include "platform/usb/usb_device.h"

namespace kt::platform {
namespace {

// A wait on the virtual clock looks for the in-process device's answer for this long before
// it sleeps (see WaitDeviceReady), giving way to other threads between looks. Looking pays only
// while the device thread gets a processor at once: a look that found nothing, or that lost the
// processor to another thread for a while, is followed by waits that sleep at once, twice as
// many each time (from kLookRest up to kLookRestMax), until a look finds the answer again.
constexpr std::chrono::microseconds kVirtualLookBeforeSleeping{50};
constexpr std::chrono::microseconds kLookPreempted{100};
constexpr uint32_t kLookRest = 16;
constexpr uint32_t kLookRestMax = 4096;
struct LookHistory {
    uint32_t rest = 0;
    uint32_t next_rest = kLookRest;
};
thread_local LookHistory t_look;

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

bool UsableUsb(const DeviceHandle& h) {
    return h.state == DeviceHandle::State::Open && h.usb != nullptr && !usb::UsbGone(h.usb);
}

bool Fail(DeviceHandle& h, std::string why) {
    h.open_failure = std::move(why);
    if (DebugLevel() > 0) TraceText(("open failed: " + h.open_failure).c_str());
    return false;
}

bool OpenUsbDevice(const char* path, DeviceHandle& h) {
    std::string why;
    h.usb = usb::OpenUsb(path, why);
    if (h.usb == nullptr) return Fail(h, why);
    h.identity = usb::UsbIdentity(h.usb);
    h.lasting_identity = usb::UsbLastingIdentity(h.usb);
    h.state = DeviceHandle::State::Open;
    return true;
}

// Why a transfer on a socket or character device failed, at KTSCAN_DEBUG=1 and up (a rare
// failure is then explained by the trace of the run that had it).
void TraceLinkFailure(const char* what, const char* why) {
    if (DebugLevel() > 0) TraceText((std::string("link: ") + what + ": " + why).c_str());
}

// A daemon of the virtual scanner that cannot serve a connection sends one message saying why
// and ends it: longer than any answer can be (an answer is at most what its read request asked
// for), so it is never taken for the chip's data. Its text is read from its first bytes.
constexpr size_t kLongestAnswer = 65535;
constexpr size_t kRefusalHead = 256;

// A refusal in place of an answer: the connection is over (every later transfer fails at once)
// and the trace says why.
void EndRefusedConnection(const DeviceHandle& h, std::string head) {
    head.resize(std::strlen(head.c_str()));
    for (char& c : head)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    TraceLinkFailure("read", head.empty() ? "the device refused the connection" : head.c_str());
    shutdown(h.fd, SHUT_RDWR);
}

// After a failed send on a socket: a refusal waiting to be read says why the device ended it.
void LookForRefusal(const DeviceHandle& h) {
    char head[kRefusalHead];
    ssize_t n = recv(h.fd, head, sizeof head, MSG_DONTWAIT | MSG_TRUNC);
    if (n > static_cast<ssize_t>(kLongestAnswer))
        EndRefusedConnection(h, std::string(head, sizeof head));
}

TransferResult FromErrno(const char* what) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return TransferResult::Pending;
    TraceLinkFailure(what, std::strerror(errno));
    return TransferResult::Failed;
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

// The answer as PollOnce gives it if it came while looking, 0 if it did not.
int LookForAnswer(const DeviceHandle& h, bool for_write) {
    if (t_look.rest > 0) {
        --t_look.rest;
        return 0;
    }
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + kVirtualLookBeforeSleeping;
    for (;;) {
        if (int r = PollOnce(h, for_write, 0)) {
            t_look.next_rest = kLookRest;
            return r;
        }
        const auto before = Clock::now();
        if (before >= until) break;
        sched_yield();
        if (Clock::now() - before > kLookPreempted) break;
    }
    t_look.rest = t_look.next_rest;
    t_look.next_rest = std::min(2 * t_look.next_rest, kLookRestMax);
    return 0;
}

}  // namespace

bool OpenDevice(const char* path, DeviceHandle& h) {
    CloseDevice(h);
    h.open_failure.clear();
    h.state = DeviceHandle::State::Invalid;
    std::string why;
    int fd = -1;
    switch (usb::ClassifyDevicePath(path, why)) {
        case usb::DeviceKind::Refused:
            return Fail(h, why);
        case usb::DeviceKind::Usb:
            return OpenUsbDevice(path, h);
        case usb::DeviceKind::Socket:
            fd = ConnectSocket(path);
            h.is_socket = true;
            break;
        case usb::DeviceKind::ScannerCharacterDevice:
            fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            break;
    }
    if (fd < 0) return Fail(h, std::string(path) + ": " + std::strerror(errno));
    h.fd = fd;
    char resolved[PATH_MAX];
    h.identity = realpath(path, resolved) != nullptr ? resolved : path;
    h.lasting_identity = "path:" + h.identity;
    h.state = DeviceHandle::State::Open;
    return true;
}

void CloseDevice(DeviceHandle& h) {
    if (h.fd >= 0) close(h.fd);
    usb::CloseUsb(h.usb);
    h.fd = -1;
    h.usb = nullptr;
    h.is_socket = false;
    h.busy = false;
    h.identity.clear();
    h.lasting_identity.clear();
    h.state = DeviceHandle::State::None;
}

bool BeginExchange(DeviceHandle& h) {
    h.busy = false;
    if (h.usb == nullptr) return true;
    bool busy = false;
    bool ok = usb::BeginExchange(h.usb, busy);
    h.busy = busy;
    return ok;
}

void EndExchange(DeviceHandle& h) {
    if (h.usb != nullptr) usb::EndExchange(h.usb);
}

void KeepDeviceTaken(DeviceHandle& h, bool keep) {
    if (h.usb != nullptr) usb::KeepClaimed(h.usb, keep);
}

bool DetachedKernelDriver(const DeviceHandle& h) {
    return h.usb != nullptr && usb::DetachedKernelDriver(h.usb);
}

void GiveBackKernelDriverAtClose(DeviceHandle& h, bool give_back) {
    if (h.usb != nullptr) usb::GiveBackKernelDriver(h.usb, give_back);
}

TransferResult TryWrite(const DeviceHandle& h, const uint8_t* bytes, size_t count, size_t& moved,
                        bool answered) {
    moved = 0;
    if (h.usb != nullptr) {
        if (!UsableUsb(h)) return TransferResult::Failed;
        bool ok = usb::UsbTransfer(h.usb, true, const_cast<uint8_t*>(bytes), count, moved,
                                   kDeviceWriteTimeoutMs);
        if (DebugLevel() > 1) TraceTransfer(ok ? "OUT" : "OUT failed", bytes, count);
        return ok ? TransferResult::Done : TransferResult::Failed;
    }
    if (!Usable(h)) return TransferResult::Failed;
    if (h.is_socket) detail::MessageSent();
    ssize_t n = h.is_socket ? send(h.fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT)
                            : write(h.fd, bytes, count);
    if (n < 0 && h.is_socket) detail::MessageNotSent();
    if (n < 0 && h.is_socket && (errno == EPIPE || errno == ECONNRESET)) {
        const int send_error = errno;
        LookForRefusal(h);
        errno = send_error;
    }
    if (n < 0) return FromErrno("write");
    if (h.is_socket && !answered) detail::AwaitMessagesHandled();
    moved = static_cast<size_t>(n);
    if (DebugLevel() > 1) TraceTransfer("OUT", bytes, moved);
    return TransferResult::Done;
}

TransferResult TryRead(const DeviceHandle& h, uint8_t* buffer, size_t count, size_t& moved) {
    moved = 0;
    if (h.usb != nullptr) {
        if (!UsableUsb(h)) return TransferResult::Failed;
        bool ok = usb::UsbReadAnswer(h.usb, buffer, count, moved, kDeviceReadTimeoutMs);
        if (DebugLevel() > 1) TraceTransfer(ok ? "IN" : "IN failed", buffer, moved);
        return ok ? TransferResult::Done : TransferResult::Failed;
    }
    if (!Usable(h)) return TransferResult::Failed;
    ssize_t n = -1;
    char tail[kRefusalHead];
    if (h.is_socket) {
        // The bytes beyond `count` land in `tail` and are never data: only a refusal has them.
        iovec parts[2] = {{buffer, count}, {tail, sizeof tail}};
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = 2;
        n = recvmsg(h.fd, &m, MSG_DONTWAIT | MSG_TRUNC);
    } else {
        n = read(h.fd, buffer, count);
    }
    if (n < 0) return FromErrno("read");
    if (n == 0) TraceLinkFailure("read", "no bytes (the device closed the connection)");
    if (h.is_socket) detail::AnswerReceived();
    if (h.is_socket && static_cast<size_t>(n) > kLongestAnswer) {
        std::string head(reinterpret_cast<const char*>(buffer), std::min(count, kRefusalHead));
        if (count < kRefusalHead) head.append(tail, kRefusalHead - count);
        EndRefusedConnection(h, std::move(head));
        return TransferResult::Failed;
    }
    n = std::min(n, static_cast<ssize_t>(count));  // a longer message is cut, as ever
    moved = static_cast<size_t>(n);
    if (DebugLevel() > 1) TraceTransfer("IN", buffer, moved);
    return TransferResult::Done;
}

void DiscardStaleAnswers(const DeviceHandle& h) {
    if (UsableUsb(h)) usb::DiscardStaleAnswers(h.usb);
    if (!Usable(h) || !h.is_socket) return;
    char head[kRefusalHead];
    // A message longer than the buffer is dropped whole on a packet socket.
    for (ssize_t n; (n = recv(h.fd, head, sizeof head, MSG_DONTWAIT | MSG_TRUNC)) > 0;) {
        if (n > static_cast<ssize_t>(kLongestAnswer)) {
            EndRefusedConnection(h, std::string(head, sizeof head));
            return;
        }
    }
}

bool WaitDeviceReady(const DeviceHandle& h, bool for_write, uint32_t timeout_ms) {
    if (h.usb != nullptr) return UsableUsb(h);  // a USB transfer waits within itself
    if (!Usable(h)) return false;
    if (!VirtualClockActive()) {
        uint64_t deadline = NowMicros() + uint64_t{timeout_ms} * 1000;
        for (;;) {
            uint64_t now = NowMicros();
            if (now >= deadline) {
                TraceLinkFailure(for_write ? "write" : "read", "the device did not answer in time");
                return false;
            }
            int slice = static_cast<int>((deadline - now + 999) / 1000);
            int r = PollOnce(h, for_write, slice);
            if (r < 0) TraceLinkFailure(for_write ? "write" : "read", "the connection ended");
            if (r != 0) return r > 0;
        }
    }
    // Virtual clock: the thread holds the clock while the device may still answer; once the
    // device side declares itself silent the wait stops holding it, so the deadline arrives
    // as soon as every other thread lets time move.
    uint64_t deadline = NowMicros() + uint64_t{timeout_ms} * 1000;
    // The in-process device answers within microseconds of real time: looking for the answer
    // a little while before sleeping saves the thread being put to sleep and woken, which costs
    // more than the answer itself.
    if (int r = LookForAnswer(h, for_write)) return r > 0;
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
