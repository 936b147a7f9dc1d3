// The embedded scanner's listener on Windows: a message-mode named pipe (one message per
// transfer, as the socket carries them) that only this user may open and only this machine
// may reach; each instance a client connects to is handed to the scanner and a new one waits.
#include <windows.h>
// sddl.h needs windows.h first.
#include <sddl.h>

#include <atomic>
#include <vector>

#include "embedded_scanner.h"
#include "sim/virtual_scanner.h"

namespace ktscan_cli {
namespace {

static_assert(sizeof(HANDLE) == sizeof(int), "the 32-bit build keeps handles in an int");

HANDLE H(int v) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(v)); }
int I(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

constexpr DWORD kBufferBytes = 65536 + 8;

// A security descriptor granting this user alone access (the default one lets everyone read).
struct OwnerOnly {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<char> user(size);
        char* sid = nullptr;
        if (size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
            ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
            const std::string sddl = std::string("D:P(A;;GA;;;") + sid + ")";
            LocalFree(sid);
            if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                      &descriptor, nullptr))
                descriptor = nullptr;
        }
        CloseHandle(token);
    }
    ~OwnerOnly() {
        if (descriptor) LocalFree(descriptor);
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
};

HANDLE NewInstance(const std::string& name, bool first) {
    OwnerOnly owner;
    if (owner.descriptor == nullptr) return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES sa{sizeof sa, owner.descriptor, FALSE};
    return CreateNamedPipeA(
        name.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0, &sa);
}

}  // namespace

bool EmbeddedScanner::Listen(std::string* error) {
    static std::atomic<unsigned> serial{0};
    // A name nobody else holds: the first instance fails if the name is taken.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = "\\\\.\\pipe\\ktscan-" + std::to_string(GetCurrentProcessId()) +
                                 "-" + std::to_string(GetTickCount()) + "-" +
                                 std::to_string(serial++);
        HANDLE first = NewInstance(name, true);
        if (first != INVALID_HANDLE_VALUE) {
            socket_path_ = name;
            listen_fd_ = I(first);
            return true;
        }
    }
    *error = "cannot create a named pipe (error " + std::to_string(GetLastError()) + ")";
    return false;
}

void EmbeddedScanner::AcceptLoop() {
    HANDLE connected = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    while (!stop_ && listen_fd_ != -1) {
        HANDLE instance = H(listen_fd_);
        OVERLAPPED ov{};
        ov.hEvent = connected;
        ResetEvent(connected);
        bool ready = ConnectNamedPipe(instance, &ov) != 0;
        const DWORD err = ready ? ERROR_SUCCESS : GetLastError();
        if (err == ERROR_PIPE_CONNECTED) {
            ready = true;
        } else if (err == ERROR_IO_PENDING) {
            while (!stop_ && WaitForSingleObject(connected, 50) == WAIT_TIMEOUT) {
            }
            DWORD n = 0;
            if (stop_) {
                CancelIoEx(instance, &ov);
                GetOverlappedResult(instance, &ov, &n, TRUE);
                break;
            }
            ready = GetOverlappedResult(instance, &ov, &n, FALSE) != 0;
        }
        if (!ready) {  // the client went before it was served: the instance waits again
            DisconnectNamedPipe(instance);
            Sleep(10);
            continue;
        }
        // The scanner's wire server owns the connected instance from here on.
        HANDLE next = NewInstance(socket_path_, false);
        listen_fd_ = next == INVALID_HANDLE_VALUE ? -1 : I(next);
        if (serve_)
            scanner_->Attach(I(instance), serve_(scanner_->Handler()));
        else
            scanner_->Attach(I(instance));
    }
    CloseHandle(connected);
}

void EmbeddedScanner::CloseListener() {
    if (listen_fd_ != -1) CloseHandle(H(listen_fd_));
    listen_fd_ = -1;
}

}  // namespace ktscan_cli
