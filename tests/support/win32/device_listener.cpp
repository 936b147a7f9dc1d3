// The listener on Windows: a message-mode named pipe \\.\pipe\ktscan-test-<pid>-<n>; each
// instance that a client connects to is handed to a WireServer and a new instance waits.
#include <windows.h>

#include <atomic>
#include <stdexcept>

#include "device_listener.h"

namespace kt::test {
namespace {

static_assert(sizeof(HANDLE) == sizeof(int), "the 32-bit build keeps handles in an int");

HANDLE H(int v) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(v)); }
int I(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

std::string PipeName() {
    static std::atomic<int> n{0};
    return "\\\\.\\pipe\\ktscan-test-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(n++);
}

constexpr DWORD kBufferBytes = 65536 + 8;

HANDLE NewInstance(const std::string& name, bool first) {
    return CreateNamedPipeA(
        name.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0, nullptr);
}

}  // namespace

DeviceListener::DeviceListener(ktsim::MessageHandler handler)
    : path_(PipeName()), handler_(std::move(handler)) {
    HANDLE first = NewInstance(path_, true);
    if (first == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create pipe " + path_);
    listen_fd_ = I(first);
    stop_fd_ = I(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    connected_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] { AcceptLoop(); });
}

DeviceListener::~DeviceListener() {
    SetEvent(H(stop_fd_));
    thread_.join();
    DropConnection();
    if (listen_fd_ != -1) CloseHandle(H(listen_fd_));
    CloseHandle(H(stop_fd_));
    CloseHandle(static_cast<HANDLE>(connected_));
}

void DeviceListener::WaitIdle() {
    // A client that connected has no server yet while the waiting instance is connected (it
    // can be peeked, even before the accept loop asked for the connection) or its event is set;
    // it is handed a server under the same lock.
    for (;;) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            DWORD available = 0;
            bool waiting =
                WaitForSingleObject(static_cast<HANDLE>(connected_), 0) == WAIT_OBJECT_0 ||
                (listen_fd_ != -1 &&
                 PeekNamedPipe(H(listen_fd_), nullptr, 0, nullptr, &available, nullptr));
            if (!waiting) {
                if (server_) server_->WaitIdle();
                return;
            }
        }
        Sleep(1);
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
    old.reset();  // stops the thread and disconnects the pipe
}

void DeviceListener::AcceptLoop() {
    HANDLE connected = static_cast<HANDLE>(connected_);
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = connected;
        HANDLE instance = H(listen_fd_);
        bool ready = ConnectNamedPipe(instance, &ov) != 0;
        DWORD err = ready ? ERROR_SUCCESS : GetLastError();
        if (err == ERROR_PIPE_CONNECTED) {
            ready = true;
            SetEvent(connected);
        } else if (err == ERROR_IO_PENDING) {
            HANDLE waits[2] = {H(stop_fd_), connected};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
                CancelIoEx(instance, &ov);
                DWORD n = 0;
                GetOverlappedResult(instance, &ov, &n, TRUE);
                return;
            }
            DWORD n = 0;
            ready = GetOverlappedResult(instance, &ov, &n, FALSE) != 0;
        }
        std::lock_guard<std::mutex> l(mutex_);
        HANDLE next = NewInstance(path_, false);
        listen_fd_ = next == INVALID_HANDLE_VALUE ? -1 : I(next);
        if (ready)
            server_ = std::make_unique<ktsim::WireServer>(I(instance),
                                                          handler_);  // replaces an older one
        else
            CloseHandle(instance);
        ResetEvent(connected);
        if (listen_fd_ == -1) return;
    }
}

}  // namespace kt::test
