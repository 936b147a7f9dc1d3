// Finding scanners on Windows: there is no device list to read (the system's still-image
// driver makes \\.\UsbscanN for a scanner), so `list` tries those names, and `scan` without
// -d uses the embedded virtual scanner.
#include "scanner_list.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "session.h"
#include "win32/system_message.h"

namespace ktscan_cli {
namespace {

// The names tried run from 0 to 15; the help and the "no scanner" text print the last as
// kUsbscanNames - 1.
constexpr int kUsbscanNames = 16;

std::string UsbscanName(int n) { return "\\\\.\\Usbscan" + std::to_string(n); }

// 0 when `path` opens as the driver opens it (and is closed again), else the system's code.
DWORD TryOpen(const std::string& path) {
    // OPEN_EXISTING makes the probe create nothing when the name is missing.
    HANDLE h =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return 0;
}

}  // namespace

// Arguments are taken in order and the first that decides ends the run: `list -h -x` prints the
// help, `list -x -h` is a usage error.
int RunList(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::printf(
                "usage: ktscan list\n"
                "Prints every scanner found: the still-image devices \\\\.\\Usbscan0 to "
                "\\\\.\\Usbscan%d\n"
                "that open. A ktscan-sim.exe daemon is reached with -d \\\\.\\pipe\\NAME "
                "(its --socket NAME).\n"
                "Pass the name shown to -d.\n",
                kUsbscanNames - 1);
            return kExitOk;
        }
        // When argv[0] is "scan", arguments not known here are passed over instead of refused, so
        // the listing still runs among the options of a scan.
        if (a != "-L" && a != "--list-devices" && std::strcmp(argv[0], "scan") != 0) {
            std::fprintf(stderr, "ktscan list: unknown argument '%s' (see 'ktscan list --help')\n",
                         a.c_str());
            return kExitUsage;
        }
    }
    int count = 0;
    for (int n = 0; n < kUsbscanNames; ++n) {
        const std::string name = UsbscanName(n);
        // Any failure skips the name, so a device that exists but refuses this open, for example
        // because access is denied, is left out like a missing one.
        if (TryOpen(name) != 0) continue;
        std::printf("%s  still-image device  (ktscan scan -d %s)\n", name.c_str(), name.c_str());
        ++count;
    }
    // Finding nothing is not an error: the exit code is kExitOk either way, and only the text
    // tells a caller the difference.
    if (count == 0)
        std::printf(
            "no scanner found (\\\\.\\Usbscan0 to \\\\.\\Usbscan%d do not open); "
            "'ktscan scan --simulate' uses the embedded virtual scanner\n",
            kUsbscanNames - 1);
    return kExitOk;
}

const char* DeviceNamesHelp() {
    return "Every command takes -d/--device NAME: a still-image device (\\\\.\\Usbscan0, ...)\n"
           "or the pipe of a ktscan-sim.exe daemon (\\\\.\\pipe\\NAME). Without it the\n"
           "embedded virtual scanner is used (--simulate asks for it).\n";
}

const char* DeviceOptionHelp() {
    return "\\\\.\\UsbscanN, or a ktscan-sim.exe pipe \\\\.\\pipe\\NAME\n"
           "      --simulate          the embedded virtual scanner (the default without -d)\n";
}

std::string FirstRealScanner(std::string*) { return {}; }

std::string ForeignHolderOf(const std::string&) { return {}; }

// The probe's handle is closed before this returns, so an empty result says only that the name
// opened a moment ago; a later open can still fail. On a pipe the probe counts as a client that
// connects and leaves at once.
std::string DeviceOpenProblem(const std::string& path) {
    const DWORD code = TryOpen(path);
    if (code == 0) return {};
    std::string why = path + ": " + SystemMessage(code);
    // Only a missing pipe gets the hint: a busy one gives another code, since a server does hold
    // the name.
    if (path.rfind("\\\\.\\pipe\\", 0) == 0 && code == ERROR_FILE_NOT_FOUND)
        why += " (no ktscan-sim.exe serves that pipe)";
    return why;
}

// The Windows daemon serves every pipe client it accepts: it never refuses with a reason.
std::string LinkRefusal(const std::string&) { return {}; }

}  // namespace ktscan_cli
