// ktscan-sim.exe serves the virtual scanner on a named pipe and takes control commands on a
// second pipe; a host loads ktscan.dll and reaches the scanner through FindScannerEx.
#include <windows.h>

#include <cstdio>
#include <string>

#include "ktscan/ktscan.h"

namespace {

// Expect adds to this count and main reads it at the end, for the summary line and the exit
// status, so a failed check does not stop the run.
int failures = 0;

void Expect(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "[       OK ]" : "[  FAILED  ]", what.c_str());
    if (!ok) ++failures;
}

// The trailing separator stays, so a file name can be appended directly: C:\t\a.exe gives C:\t\.
// With no separator at all, npos + 1 wraps to 0 and the result is empty.
std::string Directory() {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string path(self, n);
    return path.substr(0, path.find_last_of("\\/") + 1);
}

bool WaitForPipe(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
        // WaitNamedPipeA waits only when the pipe exists but its instances are busy; while there
        // is no such pipe it fails at once. The Sleep paces that case, so 200 rounds give a
        // starting process at least about 10 seconds.
        if (WaitNamedPipeA(path.c_str(), 50)) return true;
        Sleep(50);
    }
    return false;
}

// One command on the control pipe; returns the reply line.
std::string Control(const std::string& path, const std::string& command) {
    HANDLE pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return "no control pipe";
    std::string line = command + "\n";
    DWORD n = 0;
    WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
    std::string reply;
    // Reading single bytes stops exactly at the newline. A pipe closed early also ends the loop
    // and returns what has arrived so far.
    char c = 0;
    while (ReadFile(pipe, &c, 1, &n, nullptr) && n == 1 && c != '\n') reply += c;
    CloseHandle(pipe);
    return reply;
}

// Runs `command` and returns what it wrote to its standard output.
std::string Output(std::string command) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &sa, 0)) return "";
    // Both ends were created inheritable; the child needs just the writing end, so the reading end
    // is withdrawn.
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    const bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &si, &pi) != 0;
    // The parent's copy of the writing end must go before the read loop: ReadFile reports the end
    // of the output only when no writing handle is left, and would otherwise block forever.
    CloseHandle(wr);
    std::string out;
    char buf[512];
    DWORD n = 0;
    while (started && ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(rd);
    if (started) {
        // The wait comes after the output is drained, since a child blocked on a full pipe would
        // never exit.
        WaitForSingleObject(pi.hProcess, 30000);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    return out;
}

template <typename F>
F Resolve(HMODULE m, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

}  // namespace

int main() {
    // The help describes this build: named pipes, no Unix sockets or runtime directory, no
    // control subcommand (this build has none).
    const std::string help = Output("\"" + Directory() + "ktscan-sim.exe\" --help");
    Expect(help.find("\\\\.\\pipe\\NAME") != std::string::npos, "--help names the device pipe");
    // An empty help text would pass all of these absence checks; the check for the device pipe
    // above catches that case.
    for (const char* linux_only :
         {"SOCK_SEQPACKET", "XDG_RUNTIME_DIR", "/tmp/", "control PATH", "ktscan list", "0600"})
        Expect(help.find(linux_only) == std::string::npos,
               std::string("--help does not describe ") + linux_only);
    // The process ID keeps simultaneous runs apart. For process 1234 the daemon gets the bare name
    // ktscan-sim-test-1234, while clients open \\.\pipe\ktscan-sim-test-1234.
    const std::string tag = "ktscan-sim-test-" + std::to_string(GetCurrentProcessId());
    const std::string device = "\\\\.\\pipe\\" + tag, control = device + "-control";
    std::string command =
        "\"" + Directory() + "ktscan-sim.exe\" --socket " + tag + " --control " + tag + "-control";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION daemon{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &daemon)) {
        std::printf("[  FAILED  ] cannot start ktscan-sim.exe\n");
        return 1;
    }
    Expect(WaitForPipe(device), "ktscan-sim.exe serves its device pipe");

    HMODULE m = LoadLibraryA("ktscan.dll");
    auto find = Resolve<decltype(&FindScannerEx)>(m, "FindScannerEx");
    auto read = Resolve<decltype(&ReadRegister)>(m, "ReadRegister");
    auto write = Resolve<decltype(&WriteRegister)>(m, "WriteRegister");
    auto status = Resolve<decltype(&GetScannerStatus)>(m, "GetScannerStatus");
    if (!m || !find || !read || !write || !status) {
        std::printf("[  FAILED  ] ktscan.dll does not load\n");
        // The daemon does not end with its parent, so an early return has to stop it.
        TerminateProcess(daemon.hProcess, 1);
        return 1;
    }
    Expect(find(device.c_str()) == 1, "FindScannerEx opens " + device);
    uint8_t value = 0;
    Expect(write(0x73, 0x5A) == 1 && read(0x73, &value) == 1 && value == 0x5A,
           "the echo register reads back what was written");

    std::string reply = Control(control, "fault disconnect");
    Expect(reply.rfind("ok", 0) == 0, "the control pipe takes 'fault disconnect': " + reply);
    uint8_t code = 0;
    // The status is asked for straight after the failed read, so the code belongs to that read.
    Expect(read(0x73, &value) == 0 && status(&code) == 1 && code == ErrIo,
           "the next transfer fails with ErrIo");
    Control(control, "clear-faults");
    // The fault is cleared first, then the device is opened afresh before the register is read.
    Expect(find(device.c_str()) == 1 && read(0x73, &value) == 1,
           "a new FindScannerEx reaches the scanner again");

    FreeLibrary(m);
    TerminateProcess(daemon.hProcess, 0);
    // TerminateProcess only starts the termination; the wait lets it finish.
    WaitForSingleObject(daemon.hProcess, 10000);
    CloseHandle(daemon.hThread);
    CloseHandle(daemon.hProcess);
    std::printf(failures ? "[  FAILED  ] %d checks\n" : "[  PASSED  ] all checks\n", failures);
    return failures ? 1 : 0;
}
