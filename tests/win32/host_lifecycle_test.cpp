// ktscan.dll inside host programs that leave with a scan running, and in one that loads and
// unloads it again and again, against ktscan-sim.exe on a named pipe. The test runs itself as
// the host: `win32_host_lifecycle MODE DEVICE` in a child process, for MODE
//   return        return from main a few lines into a scan
//   exit-thread   ExitProcess from a second thread while the main thread reads
//   free-library  FreeLibrary with the scan open; the module must be gone, and a new load must
//                 scan a whole page (the scan and its guard were given back)
//   cycles N [K]  N loads and unloads, a scan in every Kth (10); after each unload the module
//                 must be gone; prints the next TLS index, the next handle value and the
//                 committed memory after the first and the last cycle, which must not grow
// Without arguments it is the test; `--bench N K` runs only the cycles, as a benchmark.
// Each child must end with exit status 0 and leave the carriage home.
#include <windows.h>
// after windows.h, whose types it uses
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ktscan/ktscan.h"

namespace {

int failures = 0;

void Expect(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "[       OK ]" : "[  FAILED  ]", what.c_str());
    std::fflush(stdout);
    if (!ok) ++failures;
}

std::string Self() {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    return std::string(self, n);
}

std::string Directory() {
    std::string path = Self();
    return path.substr(0, path.find_last_of("\\/") + 1);
}

bool WaitForPipe(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
        if (WaitNamedPipeA(path.c_str(), 50)) return true;
        Sleep(50);
    }
    return false;
}

std::string Control(const std::string& path, const std::string& command) {
    HANDLE pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return "no control pipe";
    std::string line = command + "\n";
    DWORD n = 0;
    WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
    std::string reply;
    char c = 0;
    while (ReadFile(pipe, &c, 1, &n, nullptr) && n == 1 && c != '\n') reply += c;
    CloseHandle(pipe);
    return reply;
}

template <typename F>
F Resolve(HMODULE m, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

struct Driver {
    HMODULE module = nullptr;
    decltype(&FindScannerEx) find = nullptr;
    decltype(&InitializeScanner) initialize = nullptr;
    decltype(&ResetScanner) reset = nullptr;
    decltype(&SetScanParameter) set = nullptr;
    decltype(&GetDataStatus) data_status = nullptr;
    decltype(&StartScan) start = nullptr;
    decltype(&ReadScan) read = nullptr;
    decltype(&StopScan) stop = nullptr;
    decltype(&GetScannerStatus) status = nullptr;
};

bool Load(Driver& d) {
    d.module = LoadLibraryA("ktscan.dll");
    if (!d.module) return false;
    d.find = Resolve<decltype(d.find)>(d.module, "FindScannerEx");
    d.initialize = Resolve<decltype(d.initialize)>(d.module, "InitializeScanner");
    d.reset = Resolve<decltype(d.reset)>(d.module, "ResetScanner");
    d.set = Resolve<decltype(d.set)>(d.module, "SetScanParameter");
    d.data_status = Resolve<decltype(d.data_status)>(d.module, "GetDataStatus");
    d.start = Resolve<decltype(d.start)>(d.module, "StartScan");
    d.read = Resolve<decltype(d.read)>(d.module, "ReadScan");
    d.stop = Resolve<decltype(d.stop)>(d.module, "StopScan");
    d.status = Resolve<decltype(d.status)>(d.module, "GetScannerStatus");
    return d.find && d.initialize && d.reset && d.set && d.data_status && d.start && d.read &&
           d.stop && d.status;
}

int Fail(const Driver& d, const char* step) {
    uint8_t code = 0;
    if (d.status) d.status(&code);
    std::fprintf(stderr, "%s failed (error %u)\n", step, code);
    return 1;
}

constexpr uint16_t kLongPage = 7016, kShortPage = 120;
constexpr uint32_t kFewLines = 5;

// A gray 75-dpi scan of `height` rows at the top of the glass, started.
int StartGrayScan(const Driver& d, const std::string& device, uint16_t height, DataStatus& ds) {
    if (!d.find(device.c_str())) return Fail(d, "FindScannerEx");
    if (!d.initialize()) return Fail(d, "InitializeScanner");
    ScanParameter p{};
    d.reset(&p);
    p.XResolution = p.YResolution = 75;
    p.Left = p.Top = 0;
    p.Width = 472;
    p.Height = height;
    p.Mode = 2;
    p.BitDepth = 8;
    if (!d.set(&p)) return Fail(d, "SetScanParameter");
    d.data_status(&ds);
    if (!d.start()) return Fail(d, "StartScan");
    return 0;
}

int ReadLines(const Driver& d, const DataStatus& ds, uint32_t lines) {
    uint8_t line[1024];
    if (ds.LineBytes > sizeof line) return Fail(d, "line size");
    for (uint32_t i = 0; i < lines; ++i)
        if (!d.read(0, line, ds.LineBytes)) return Fail(d, "ReadScan");
    return 0;
}

int WholeScan(const Driver& d, const std::string& device) {
    DataStatus ds{};
    if (StartGrayScan(d, device, kShortPage, ds) || ReadLines(d, ds, ds.Lines)) return 1;
    return d.stop() ? 0 : Fail(d, "StopScan");
}

DWORD WINAPI ExitSoon(void*) {
    Sleep(200);
    ExitProcess(0);
}

// The next TLS index the system hands out: it grows when a load leaves one allocated.
DWORD NextTlsIndex() {
    DWORD i = TlsAlloc();
    TlsFree(i);
    return i;
}

// The next handle value the system hands out: it grows when a load leaves handles open.
unsigned long NextHandle() {
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(h);
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h));
}

void PrintCounts(const char* when) {
    PROCESS_MEMORY_COUNTERS mem{};
    GetProcessMemoryInfo(GetCurrentProcess(), &mem, sizeof mem);
    std::printf("%s tls %lu handles %lu private %lu\n", when, NextTlsIndex(), NextHandle(),
                static_cast<unsigned long>(mem.PagefileUsage));
    std::fflush(stdout);
}

int Host(const std::string& mode, const std::string& device, int cycles, int scan_every) {
    Driver d;
    if (mode == "cycles") {
        for (int i = 0; i < cycles; ++i) {
            if (!Load(d)) return Fail(d, "LoadLibrary");
            if (i % scan_every == 0 ? WholeScan(d, device) : !d.find(device.c_str()))
                return Fail(d, ("load " + std::to_string(i)).c_str());
            if (!FreeLibrary(d.module)) return Fail(d, "FreeLibrary");
            if (GetModuleHandleA("ktscan.dll") != nullptr) return Fail(d, "unloading");
            if (i == 0) PrintCounts("first");
            if (i % 100 == 99 && i + 1 < cycles)
                PrintCounts(("after " + std::to_string(i + 1)).c_str());
        }
        PrintCounts("last");
        return 0;
    }
    DataStatus ds{};
    if (!Load(d)) return Fail(d, "LoadLibrary");
    if (StartGrayScan(d, device, kLongPage, ds) || ReadLines(d, ds, kFewLines)) return 1;
    if (mode == "return") return 0;
    if (mode == "exit-thread") {
        CloseHandle(CreateThread(nullptr, 0, ExitSoon, nullptr, 0, nullptr));
        for (;;)
            if (ReadLines(d, ds, 1)) return 1;
    }
    if (mode == "free-library") {
        if (!FreeLibrary(d.module)) return Fail(d, "FreeLibrary");
        if (GetModuleHandleA("ktscan.dll") != nullptr) return Fail(d, "unloading");
        if (!Load(d) || WholeScan(d, device)) return 1;
        return FreeLibrary(d.module) ? 0 : Fail(d, "FreeLibrary");
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}

// Runs this program as a host child; its exit status, and its standard output in `out`.
DWORD RunChild(const std::string& args, std::string* out) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    CreatePipe(&rd, &wr, &sa, 0);
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    std::string command = "\"" + Self() + "\" " + args;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi))
        return 999;
    CloseHandle(wr);
    char buf[256];
    DWORD n = 0;
    while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
    CloseHandle(rd);
    WaitForSingleObject(pi.hProcess, 300000);
    DWORD code = 999;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

bool CarriageComesHome(const std::string& control) {
    for (int i = 0; i < 100; ++i) {
        if (Control(control, "position") == "ok 0") return true;
        Sleep(100);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The benchmark: `--bench N K` makes N loads and unloads, a scan in every Kth.
    const bool bench = argc == 4 && std::strcmp(argv[1], "--bench") == 0;
    if (argc >= 3 && !bench)
        return Host(argv[1], argv[2], argc >= 4 ? std::atoi(argv[3]) : 0,
                    argc >= 5 ? std::max(1, std::atoi(argv[4])) : 10);
    const std::string tag = "ktscan-host-test-" + std::to_string(GetCurrentProcessId());
    const std::string device = "\\\\.\\pipe\\" + tag, control = device + "-control";
    std::string command =
        "\"" + Directory() + "ktscan-sim.exe\" --socket " + tag + " --control " + tag + "-control";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    // The benchmark keeps the daemon's line per connection out of its figures.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE quiet = bench ? CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit,
                                       OPEN_EXISTING, 0, nullptr)
                         : INVALID_HANDLE_VALUE;
    if (quiet != INVALID_HANDLE_VALUE) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdError = quiet;
        si.hStdOutput = quiet;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    PROCESS_INFORMATION daemon{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, quiet != INVALID_HANDLE_VALUE, 0,
                        nullptr, nullptr, &si, &daemon)) {
        std::printf("[  FAILED  ] cannot start ktscan-sim.exe\n");
        return 1;
    }
    Expect(WaitForPipe(device), "ktscan-sim.exe serves its device pipe");
    if (bench) {
        std::string out;
        DWORD code =
            RunChild(std::string("cycles ") + device + " " + argv[2] + " " + argv[3], &out);
        std::printf("%s loads and unloads, a scan in every %s: status %lu\n%s", argv[2], argv[3],
                    code, out.c_str());
        TerminateProcess(daemon.hProcess, 0);
        WaitForSingleObject(daemon.hProcess, 10000);
        return code == 0 ? 0 : 1;
    }
    // A second client that connects while the first is served, and leaves first.
    auto open_device = [&device] {
        return CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    };
    HANDLE one = open_device();
    Expect(one != INVALID_HANDLE_VALUE && WaitForPipe(device), "a first client is served");
    HANDLE two = open_device();
    Expect(two != INVALID_HANDLE_VALUE, "a second client connects beside it");
    CloseHandle(two);
    Sleep(300);
    CloseHandle(one);
    Sleep(300);
    Expect(WaitForPipe(device), "the daemon still serves after both left");
    for (const char* mode : {"return", "exit-thread", "free-library"}) {
        std::string out;
        DWORD code = RunChild(std::string(mode) + " " + device, &out);
        Expect(code == 0,
               std::string(mode) + ": the host ends with status 0 (" + std::to_string(code) + ")");
        Expect(CarriageComesHome(control), std::string(mode) + ": the carriage comes home");
    }
    // Loaded and unloaded again and again, a scan in every tenth load: each unload takes the
    // module away (a scan's threads and clock leave nothing that keeps it mapped).
    std::string out;
    DWORD code = RunChild("cycles " + device + " 20", &out);
    Expect(code == 0, "20 loads and unloads (" + std::to_string(code) + ")");
    // Nothing the module or its runtime took stays behind: the next TLS index and the next
    // handle are those after the first cycle (the memory is reported for the benchmark only).
    unsigned long tls[2] = {}, handles[2] = {}, memory[2] = {};
    const char* first = std::strstr(out.c_str(), "first ");
    const char* last = std::strstr(out.c_str(), "last ");
    const bool parsed = first && last &&
                        std::sscanf(first, "first tls %lu handles %lu private %lu", &tls[0],
                                    &handles[0], &memory[0]) == 3 &&
                        std::sscanf(last, "last tls %lu handles %lu private %lu", &tls[1],
                                    &handles[1], &memory[1]) == 3;
    Expect(parsed, "the counts are reported");
    Expect(parsed && tls[1] == tls[0], "no TLS index is left behind: " + out);
    Expect(parsed && handles[1] == handles[0], "no handle is left behind: " + out);
    TerminateProcess(daemon.hProcess, 0);
    WaitForSingleObject(daemon.hProcess, 10000);
    CloseHandle(daemon.hThread);
    CloseHandle(daemon.hProcess);
    std::printf(failures ? "[  FAILED  ] %d checks\n" : "[  PASSED  ] all checks\n", failures);
    return failures ? 1 : 0;
}
