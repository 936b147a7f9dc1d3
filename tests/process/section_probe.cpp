// A second process for the shared-section tests: attaches to the section named by its tag (and,
// given a scanner's device path after the command, moves to that scanner's section without
// opening it; "refused" when its section cannot be set up), does one thing, and reports on
// standard output.
//   section_probe TAG report          attach, print the counters, detach
//   section_probe TAG mark-and-hold   attach, mark the calibration store, wait for stdin EOF
//   section_probe TAG hold-guard      attach, take the busy guard, wait for stdin EOF
//   section_probe TAG try-guard       attach, print the result of taking the guard
//   section_probe TAG open-scan       attach, count a scan open as SetScanParameter does, wait
//                                     for stdin EOF, close it
//   section_probe TAG watch           attach; for each line on stdin print the result of taking
//                                     the guard as a button read does, until stdin EOF
//   section_probe TAG initialize      attach, print "waiting", call InitializeScanner (no device
//                                     is open) and print its result and LastError
//   section_probe TAG calibrate       the same with DoCalibration(0, 0, 0)
//   section_probe TAG lamp-record     attach, write lamp record 4 as bytes 1..12, print "ready",
//                                     wait for stdin EOF
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "api/busy_guard.h"
#include "ktscan/ktscan.h"
#include "platform/shared_section.h"
#include "state/shared_state.h"

using namespace kt;

namespace {

void WaitForEof() {
    char c;
    while (read(0, &c, 1) > 0) {
    }
}

void Report() {
    SharedState& s = Shared();
    std::printf("attach=%d store=%u init=%u busy=%d\n", s.AttachCount.load(),
                s.calibration_store.bytes[0], s.InitializationCount.load(), s.BusyCount.load());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    platform::SetSharedSectionTag(argv[1]);
    ProcessAttach();
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 4 && !UseScannerSection(argv[3])) {
        std::printf("refused\n");  // no section for the scanner's guard
        return 4;
    }
    if (std::strcmp(argv[2], "report") == 0) {
        Report();
    } else if (std::strcmp(argv[2], "mark-and-hold") == 0) {
        Shared().calibration_store.bytes[0] = 0xA5;
        Shared().InitializationCount = 7;
        std::printf("ready\n");
        WaitForEof();
    } else if (std::strcmp(argv[2], "hold-guard") == 0) {
        GuardHold hold = TakeImmediateGuard();
        if (!hold.Held()) return 3;
        std::printf("ready\n");
        WaitForEof();
    } else if (std::strcmp(argv[2], "try-guard") == 0) {
        std::printf("guard=%u\n", TakeImmediateGuard().Status());
    } else if (std::strcmp(argv[2], "open-scan") == 0) {
        if (OpenScan() != Ok) return 3;
        std::printf("ready\n");
        WaitForEof();
        CloseScan();
    } else if (std::strcmp(argv[2], "watch") == 0) {
        std::printf("ready\n");
        char c;
        while (read(0, &c, 1) > 0)
            if (c == '\n') std::printf("guard=%u\n", TakeImmediateGuard().Status());
    } else if (std::strcmp(argv[2], "initialize") == 0 || std::strcmp(argv[2], "calibrate") == 0) {
        std::printf("waiting\n");
        int32_t done = argv[2][0] == 'i' ? InitializeScanner() : DoCalibration(0, 0, 0);
        std::printf("result=%d error=%u\n", done, Process().LastError.load());
    } else if (std::strcmp(argv[2], "lamp-record") == 0) {
        LampOnOffData record{};
        for (uint8_t i = 0; i < 12; ++i) record.Data[i] = static_cast<uint8_t>(i + 1);
        WriteLampOnOffData(4, &record);
        std::printf("ready\n");
        WaitForEof();
    } else {
        return 2;
    }
    ProcessDetach();
    return 0;
}
