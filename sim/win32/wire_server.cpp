// The wire on Windows: the server end of a message-mode named pipe, one message per transfer
// as on the USB pipe. Every operation on the pipe is overlapped, so the server thread can wait
// for a message and for Stop() at once.
#include <windows.h>

#include <system_error>

#include "sim/wire_server.h"

namespace ktsim {
namespace {

static_assert(sizeof(HANDLE) == sizeof(int), "the 32-bit build keeps handles in an int");

HANDLE H(int v) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(v)); }

// One overlapped write, waited for.
bool WriteMessage(HANDLE pipe, const uint8_t* bytes, size_t count) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return false;
    DWORD n = 0;
    BOOL ok = WriteFile(pipe, bytes, static_cast<DWORD>(count), &n, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(pipe, &ov, &n, TRUE);
    CloseHandle(ov.hEvent);
    return ok != 0;
}

}  // namespace

bool MakeSeqPacketPair(int*) { return false; }

WireServer::WireServer(int fd, MessageHandler handler)
    : fd_(fd),
      stop_fd_(static_cast<int>(
          reinterpret_cast<intptr_t>(CreateEventA(nullptr, TRUE, FALSE, nullptr)))),
      handler_(std::move(handler)) {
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
    CloseHandle(H(fd_));
    CloseHandle(H(stop_fd_));
}

void WireServer::Stop() {
    if (thread_.joinable()) {
        SetEvent(H(stop_fd_));
        thread_.join();
    }
}

void WireServer::WaitIdle() {
    // Queue first, then the flag: the flag is raised before a message leaves the pipe.
    while (!Finished()) {
        DWORD available = 0;
        bool queued =
            PeekNamedPipe(H(fd_), nullptr, 0, nullptr, &available, nullptr) && available > 0;
        if (!queued && !handling_.load()) return;
        Sleep(1);
    }
}

bool WireServer::SendUnsolicited(const std::vector<uint8_t>& bytes) {
    if (Finished()) return false;
    return WriteMessage(H(fd_), bytes.data(), bytes.size());
}

// The server takes a message only once it is in the pipe, never keeping a read pending that
// could take it: a message that a pending read has taken is visible nowhere until the read
// completes (under wine a few milliseconds later), and WaitIdle could not tell that it is still
// to be handled. A pending read of zero bytes wakes the thread instead: it completes (with
// ERROR_MORE_DATA) when a message arrives and leaves the message in the pipe.
void WireServer::Run() {
    HANDLE pipe = H(fd_);
    HANDLE stop = H(stop_fd_);
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // for the reads
    std::vector<uint8_t> in(65536 + 8);
    std::vector<uint8_t> reply;
    bool reading = true;
    for (;;) {
        if (!reading) {
            WaitForSingleObject(stop, INFINITE);
            break;
        }
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) break;  // host closed
        if (available == 0) {
            OVERLAPPED probe{};
            probe.hEvent = done;
            uint8_t none = 0;
            DWORD zero = 0;
            if (!ReadFile(pipe, &none, 0, &zero, &probe) && GetLastError() == ERROR_IO_PENDING) {
                HANDLE waits[2] = {stop, done};
                if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
                    CancelIoEx(pipe, &probe);
                    GetOverlappedResult(pipe, &probe, &zero, TRUE);
                    break;
                }
                if (!GetOverlappedResult(pipe, &probe, &zero, FALSE) &&
                    GetLastError() != ERROR_MORE_DATA)
                    break;  // host closed
            }
            continue;
        }
        handling_.store(true);
        OVERLAPPED ov{};
        ov.hEvent = done;
        DWORD n = 0;
        BOOL ok = ReadFile(pipe, in.data(), static_cast<DWORD>(in.size()), &n, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = GetOverlappedResult(pipe, &ov, &n, TRUE);
        DWORD err = ok ? ERROR_SUCCESS : GetLastError();
        bool too_long = false;
        if (!ok && err == ERROR_MORE_DATA) {
            // Longer than any legal message: take the rest and reject it whole.
            too_long = true;
            std::vector<uint8_t> rest(65536);
            for (;;) {
                OVERLAPPED more{};
                more.hEvent = done;
                DWORD m = 0;
                BOOL r = ReadFile(pipe, rest.data(), static_cast<DWORD>(rest.size()), &m, &more);
                if (!r && GetLastError() == ERROR_IO_PENDING)
                    r = GetOverlappedResult(pipe, &more, &m, TRUE);
                if (r || GetLastError() != ERROR_MORE_DATA) break;
            }
        } else if (!ok) {
            break;  // the host closed its end
        }
        last_message_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                            std::memory_order_relaxed);
        HostMessage msg = ParseHostMessage(std::span<const uint8_t>(in.data(), n));
        if (too_long) {
            msg.valid = false;
            msg.error = "message too long";
        }
        reply.clear();
        Reaction r = handler_(msg, reply);
        if (r == Reaction::Close) break;
        if (r == Reaction::StopReading) {
            reading = false;
            handling_.store(false);
            continue;
        }
        if (r == Reaction::Continue && msg.valid && msg.command == HostCommand::Read) {
            if (reply.size() > msg.count) reply.resize(msg.count);
            if (!WriteMessage(pipe, reply.data(), reply.size())) break;
        }
        handling_.store(false);
    }
    handling_.store(false);
    // The handle stays open until the server is destroyed; disconnecting is what tells the host
    // that the connection has ended.
    DisconnectNamedPipe(pipe);
    CloseHandle(done);
    finished_.store(true, std::memory_order_release);
}

}  // namespace ktsim
