// Two Windows processes that load ktscan.dll share one SharedState through the module's shared
// section: while this process has a scan open, the busy guard refuses a second process's scan;
// once the scan is closed the other process is admitted; and when the last process unloads the
// module the section goes with it, so the next process starts from zero.
//
// The test process loads the module the way a host does (LoadLibrary, GetProcAddress) and
// serves the virtual scanner on a named pipe; the second process is this program run with
// "--child", which loads the module, tries to open a scan and reports what the guard said in its
// exit code. The child has no scanner: a scan the guard admits fails on the wire (ErrIo).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "device_listener.h"
#include "ktscan/ktscan.h"
#include "sim/virtual_scanner.h"

namespace {

struct Module {
    HMODULE handle = nullptr;
    decltype(&FindScannerEx) find = nullptr;
    decltype(&ResetScanner) reset = nullptr;
    decltype(&SetScanParameter) set = nullptr;
    decltype(&StopScan) stop = nullptr;
    decltype(&InitialButton) buttons = nullptr;
    decltype(&GetScannerStatus) status = nullptr;
};

template <typename F>
void Resolve(HMODULE m, const char* name, F& f) {
    f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    if (!f) std::fprintf(stderr, "ktscan.dll has no %s\n", name);
}

bool Load(Module& m) {
    m.handle = LoadLibraryA("ktscan.dll");
    if (!m.handle) return false;
    Resolve(m.handle, "FindScannerEx", m.find);
    Resolve(m.handle, "ResetScanner", m.reset);
    Resolve(m.handle, "SetScanParameter", m.set);
    Resolve(m.handle, "StopScan", m.stop);
    Resolve(m.handle, "InitialButton", m.buttons);
    Resolve(m.handle, "GetScannerStatus", m.status);
    return m.find && m.reset && m.set && m.stop && m.buttons && m.status;
}

uint8_t LastError(const Module& m) {
    uint8_t code = 0;
    m.status(&code);
    return code;
}

ScanParameter SmallScan(const Module& m) {
    ScanParameter p{};
    m.reset(&p);
    p.XResolution = p.YResolution = 75;
    p.Width = p.Height = 256;
    return p;
}

// The second process: exit code = the guard's answer to SetScanParameter and InitialButton
// (both ErrBusy: 150; admitted: the error of the missing scanner), 1 when the module would not
// load.
int Child() {
    Module m;
    if (!Load(m)) return 1;
    ScanParameter p = SmallScan(m);
    const int scan = m.set(&p) ? 0 : LastError(m);
    ButtonInfo info{};
    const int button = m.buttons(&info) ? 0 : LastError(m);
    return scan == button ? scan : 2;
}

int RunChild() {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string command = std::string("\"") + self + "\" --child";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return -1;
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

int failures = 0;

void Expect(bool ok, const char* what, int got) {
    std::printf("%s %s (got %d)\n", ok ? "[       OK ]" : "[  FAILED  ]", what, got);
    if (!ok) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return Child();

    Module m;
    if (!Load(m)) {
        std::printf("[  FAILED  ] ktscan.dll does not load\n");
        return 1;
    }
    ktsim::VirtualScanner scanner(ktsim::ScaledRealTime(1.0));
    kt::test::DeviceListener listener(scanner.Handler());
    Expect(m.find(listener.Path().c_str()) == 1, "FindScannerEx opens the virtual scanner's pipe",
           1);

    int code = RunChild();
    Expect(code == ErrIo, "with nothing open, the other process is admitted (fails on the wire)",
           code);

    ScanParameter p = SmallScan(m);
    const int opened = m.set(&p);
    Expect(opened == 1, "SetScanParameter opens the scan in this process",
           opened ? 0 : LastError(m));
    code = RunChild();
    Expect(code == ErrBusy, "while it is open the other process's scan and buttons are refused",
           code);

    Expect(m.stop() == 1, "StopScan closes it", 0);
    code = RunChild();
    Expect(code == ErrIo, "once it is closed the other process is admitted again", code);

    // Leave a scan open and unload the module: with no other process attached the section is
    // released, and the next process to load the module starts from a zero section.
    Expect(m.set(&p) == 1, "a scan is open again", 0);
    FreeLibrary(m.handle);
    code = RunChild();
    Expect(code == ErrIo, "after the last process unloaded the module, a new one is admitted",
           code);

    std::printf(failures ? "[  FAILED  ] %d checks\n" : "[  PASSED  ] all checks\n", failures);
    return failures ? 1 : 0;
}
