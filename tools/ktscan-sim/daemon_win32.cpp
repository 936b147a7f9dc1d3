// The daemon on Windows: the device is a message-mode named pipe (one message per transfer, as
// the USB pipe carries them), every driver connection served beside the others; the control pipe
// takes one-line commands from one client at a time. Ctrl-C, Ctrl-Break or closing the console
// stops it. A name without the \\.\pipe\ prefix gets it.
#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "daemon.h"
#include "sim/control_commands.h"
#include "sim/virtual_scanner.h"

namespace ktscan_sim {
namespace {

// RunDaemon hands the device pipe to VirtualScanner::Attach as an int, which would cut a 64-bit
// handle short, so such a build stops here.
static_assert(sizeof(HANDLE) == sizeof(int), "the 32-bit build keeps handles in an int");

// A manual-reset event: once set it stays set, so the device loop, the control thread and any
// pending transfer all see the same stop. RunDaemon also sets it itself to release the control
// thread.
HANDLE g_stop = nullptr;  // set by the console handler

// Windows calls this on a thread of its own, so it does no more than signal. For Ctrl-C and
// Ctrl-Break, returning TRUE keeps the default handler from ending the process before RunDaemon
// has wound down.
BOOL WINAPI OnConsoleEvent(DWORD) {
    SetEvent(g_stop);
    return TRUE;
}

// The prefix counts only at position 0: "scan" becomes "\\.\pipe\scan", while a full pipe name
// comes back unchanged.
std::string PipePath(const std::string& name) {
    const std::string prefix = "\\\\.\\pipe\\";
    return name.rfind(prefix, 0) == 0 ? name : prefix + name;
}

constexpr DWORD kBufferBytes = 65536 + 8;
constexpr size_t kMaxLine = 4096;

// Creates one server end of the pipe, or returns INVALID_HANDLE_VALUE. With `first` set, creation
// fails if a pipe of that name already exists, which is how a second daemon is noticed; further
// instances must leave it out because the earlier one is still open. Overlapped mode lets each
// wait for a client or for data be combined with g_stop.
HANDLE NewInstance(const std::string& path, bool message_mode, bool first) {
    // Message mode keeps the bounds of each write, which the device transfers need. The control
    // pipe is a plain byte stream, so ControlLoop finds the line ends itself.
    DWORD type = message_mode ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE;
    return CreateNamedPipeA(
        path.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        type | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES, kBufferBytes,
        kBufferBytes, 0, nullptr);
}

// Waits for a client on `instance`; false when the daemon is stopped first. A client that came
// and went before it was seen is let go and the wait goes on. `tick`, when given, runs every
// 100 ms meanwhile.
bool AwaitClient(HANDLE instance, const std::function<void()>& tick = {}) {
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        bool connected = ConnectNamedPipe(instance, &ov) != 0;
        DWORD err = connected ? ERROR_SUCCESS : GetLastError();
        bool stopped = false;
        if (err == ERROR_PIPE_CONNECTED) {
            connected = true;
        } else if (err == ERROR_IO_PENDING) {
            HANDLE waits[2] = {g_stop, ov.hEvent};
            DWORD n = 0, w;
            while ((w = WaitForMultipleObjects(2, waits, FALSE, 100)) == WAIT_TIMEOUT)
                if (tick) tick();
            if (w == WAIT_OBJECT_0 + 1) {
                connected = GetOverlappedResult(instance, &ov, &n, FALSE) != 0;
            } else {
                CancelIoEx(instance, &ov);
                GetOverlappedResult(instance, &ov, &n, TRUE);
                stopped = true;
            }
        }
        CloseHandle(ov.hEvent);
        if (connected || stopped || err != ERROR_NO_DATA) return connected;
        DisconnectNamedPipe(instance);  // it closed its end already
    }
}

// One overlapped transfer on a control connection, waited for (or abandoned on stop).
bool Transfer(HANDLE pipe, bool write, char* bytes, DWORD count, DWORD* moved) {
    // `moved` gets the byte count, which for a read may be less than `count`. Each call has its
    // own event, and a transfer that completes at once skips the wait.
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = write ? WriteFile(pipe, bytes, count, moved, &ov)
                    : ReadFile(pipe, bytes, count, moved, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        HANDLE waits[2] = {g_stop, ov.hEvent};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            ok = GetOverlappedResult(pipe, &ov, moved, FALSE);
        } else {
            // As in AwaitClient, the cancelled operation must end before `ov` and the caller's
            // buffer go away. The result is false even if the transfer got through in the
            // meantime, so callers stop.
            CancelIoEx(pipe, &ov);
            GetOverlappedResult(pipe, &ov, moved, TRUE);
            ok = FALSE;
        }
    }
    CloseHandle(ov.hEvent);
    return ok != 0;
}

// The outcome of the write is dropped: if the client has gone, the next read in ControlLoop fails
// and ends the connection.
void Reply(HANDLE pipe, const std::string& text) {
    std::string line = text + "\n";
    DWORD n = 0;
    Transfer(pipe, true, line.data(), static_cast<DWORD>(line.size()), &n);
}

// Serves control clients one after another, each until it closes its end.
void ControlLoop(const std::string& path, HANDLE first, ktsim::VirtualScanner& scanner) {
    // RunDaemon creates this instance, so that a name already taken is reported at startup. It is
    // then reused for each client in turn, by disconnecting and waiting again.
    HANDLE instance = first;
    while (instance != INVALID_HANDLE_VALUE && AwaitClient(instance)) {
        // Starts empty for each client, so half a command left by one is not joined to the first
        // line of the next.
        std::string pending;
        char buf[1024];
        DWORD n = 0;
        bool open = true;
        while (open && Transfer(instance, false, buf, sizeof buf, &n) && n > 0) {
            pending.append(buf, n);
            size_t nl;
            // One read may hold several commands or part of one: after "a\nb", the line "a" is run
            // and "b" waits in `pending` for its newline.
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.find('\0') != std::string::npos) {
                    Reply(instance, "error: command contains a NUL byte");
                    continue;
                }
                Reply(instance, ktsim::ExecuteControlCommand(scanner, line));
            }
            // Only the unfinished rest is measured here, since complete lines have been taken out
            // above. A rest of 4096 bytes may still grow; 4097 ends the connection, which bounds
            // the memory a client without newlines can use.
            if (pending.size() > kMaxLine) {
                Reply(instance, "error: command line longer than 4096 bytes");
                open = false;
            }
        }
        // Disconnecting discards whatever the client has not read yet, so the flush first waits
        // until the last reply has been taken.
        FlushFileBuffers(instance);
        DisconnectNamedPipe(instance);
        if (WaitForSingleObject(g_stop, 0) == WAIT_OBJECT_0) break;
    }
    if (instance != INVALID_HANDLE_VALUE) CloseHandle(instance);
    (void)path;
}

}  // namespace

int RunDaemon(const Options& o) {
    // Named pipes have no per-user default directory to look in: the pipe is always named.
    if (o.socket_path.empty()) {
        fprintf(stderr, "ktscan-sim: --socket NAME is required on Windows\n");
        return 2;
    }
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);

    ktsim::ScannerConfig config;
    config.seed = o.seed;
    ktsim::VirtualScanner scanner(ktsim::ScaledRealTime(1.0), config);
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

    const std::string device_path = PipePath(o.socket_path);
    HANDLE device = NewInstance(device_path, true, true);
    if (device == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "ktscan-sim: cannot create pipe %s (in use?)\n", device_path.c_str());
        return 2;
    }
    std::thread control;
    std::string control_path;
    if (!o.control_path.empty()) {
        control_path = PipePath(o.control_path);
        HANDLE first = NewInstance(control_path, false, true);
        if (first == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "ktscan-sim: cannot create pipe %s (in use?)\n", control_path.c_str());
            CloseHandle(device);
            return 2;
        }
        control = std::thread(
            [&control_path, first, &scanner] { ControlLoop(control_path, first, scanner); });
    }
    fprintf(stderr, "ktscan-sim: serving %s%s%s (seed %llu)\n", device_path.c_str(),
            control_path.empty() ? "" : ", control ", control_path.c_str(),
            static_cast<unsigned long long>(o.seed));

    // Every driver connection is served beside the others, as processes share a device file.
    size_t connections = 0;
    auto report_ended = [&scanner, &connections] {
        const size_t now_serving = scanner.Connections();
        if (now_serving < connections)
            fprintf(stderr, "ktscan-sim: driver disconnected (%zu connected)\n", now_serving);
        connections = now_serving;
    };
    while (device != INVALID_HANDLE_VALUE && AwaitClient(device, report_ended)) {
        report_ended();
        // The scanner's wire server owns the connected instance from here on.
        scanner.Attach(static_cast<int>(reinterpret_cast<intptr_t>(device)));
        connections = scanner.Connections();
        fprintf(stderr, "ktscan-sim: driver connected (%zu connected)\n", connections);
        device = NewInstance(device_path, true, false);
    }
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    SetEvent(g_stop);
    if (control.joinable()) control.join();
    scanner.Detach();
    fprintf(stderr, "ktscan-sim: stopped\n");
    return 0;
}

}  // namespace ktscan_sim
