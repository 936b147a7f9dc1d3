// A scanning process for the process tests: attaches to the section named by its tag and runs
// a whole scan or a calibration on an in-process virtual scanner of its own, on the virtual
// clock. It can stop at a chosen point, say "ready" and wait there to be killed.
//   scan_probe TAG scan                       a whole scan; prints "scanned BYTES" or the failure
//   scan_probe TAG calibrate                  DoCalibration; prints "calibrated" or the failure
//   scan_probe TAG FLOW in EXPORT N           stops at the N-th device message while EXPORT runs
//   scan_probe TAG FLOW after EXPORT          stops once EXPORT has returned
// EXPORT is one of InitializeScanner, SetScanParameter, StartScan, ReadScan, StopScan,
// DoCalibration. The calibration cache is a file of this process's own, so every scan
// calibrates: /tmp/kt-scan-probe-PID.shd (a killed probe leaves it to its test).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device_listener.h"
#include "ktscan/ktscan.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "platform/shared_section.h"
#include "sim/virtual_scanner.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

using namespace kt;

namespace {

std::string g_stop_export;  // where to stop; empty: run to the end
bool g_stop_inside = false;
long g_stop_message = 0;
std::atomic<const char*> g_phase{""};
std::atomic<long> g_phase_messages{0};

[[noreturn]] void StopHere() {
    std::printf("ready\n");
    for (;;) pause();  // until killed
}

// Stops the whole process inside an export: the device never answers this message, so the
// export waits in its transfer holding whatever it holds.
ktsim::MessageHandler StoppingHandler(ktsim::MessageHandler inner) {
    return [inner = std::move(inner)](const ktsim::HostMessage& msg, std::vector<uint8_t>& reply) {
        long n = g_phase_messages.fetch_add(1) + 1;
        if (g_stop_inside && g_stop_export == g_phase.load() && n == g_stop_message) StopHere();
        return inner(msg, reply);
    };
}

// Runs one export of the flow, stopping after it when asked.
int32_t Step(const char* name, int32_t result) {
    if (!g_stop_inside && g_stop_export == name) StopHere();
    return result;
}

void Enter(const char* name) {
    g_phase_messages.store(0);
    g_phase.store(name);
}

int Fail(const char* what) {
    std::printf("failed %s %u\n", what, Process().LastError.load());
    return 1;
}

int RunScan() {
    Enter("InitializeScanner");
    if (Step("InitializeScanner", InitializeScanner()) != 1) return Fail("InitializeScanner");
    std::snprintf(Shading().CacheFilePath, sizeof Shading().CacheFilePath,
                  "/tmp/kt-scan-probe-%d.shd", getpid());
    ScanParameter p{};
    ResetScanner(&p);
    p.Mode = 4;
    p.BitDepth = 24;
    p.XResolution = p.YResolution = 75;
    p.Left = 300;
    p.Top = 300;
    p.Width = 600;
    p.Height = 600;
    Enter("SetScanParameter");
    if (Step("SetScanParameter", SetScanParameter(&p)) != 1) return Fail("SetScanParameter");
    DataStatus ds{};
    GetDataStatus(&ds);
    Enter("StartScan");
    if (Step("StartScan", StartScan()) != 1) return Fail("StartScan");
    Enter("ReadScan");
    std::vector<uint8_t> image(ds.TotalBytes);
    const uint32_t half = ds.TotalBytes / 2;
    if (ReadScan(0, image.data(), half) != 1) return Fail("ReadScan");
    if (Step("ReadScan", ReadScan(0, image.data() + half, ds.TotalBytes - half)) != 1)
        return Fail("ReadScan");
    Enter("StopScan");
    if (Step("StopScan", StopScan()) != 1) return Fail("StopScan");
    unlink(Shading().CacheFilePath);
    std::printf("scanned %u\n", ds.TotalBytes);
    return 0;
}

int RunCalibration() {
    Enter("InitializeScanner");
    if (Step("InitializeScanner", InitializeScanner()) != 1) return Fail("InitializeScanner");
    std::snprintf(Shading().CacheFilePath, sizeof Shading().CacheFilePath,
                  "/tmp/kt-scan-probe-%d.shd", getpid());
    Enter("DoCalibration");
    if (Step("DoCalibration", DoCalibration(0, 0, 0)) != 1) return Fail("DoCalibration");
    unlink(Shading().CacheFilePath);
    std::printf("calibrated\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5 && argc != 6) return 2;
    const std::string flow = argv[2];
    if (argc >= 5) {
        g_stop_inside = std::strcmp(argv[3], "in") == 0;
        g_stop_export = argv[4];
        if (g_stop_inside) g_stop_message = argc == 6 ? std::atol(argv[5]) : 1;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    platform::SetSharedSectionTag(argv[1]);
    ProcessAttach();
    platform::UseVirtualClock(true);
    platform::NowMicros();  // this thread takes part in the clock
    int rc = 2;
    {
        ktsim::VirtualScanner scanner(test::VirtualClockTime(), {});
        scanner.LoadTestChart();
        platform::VirtualCountDeviceMessages(true);
        test::DeviceListener listener(test::CountingHandler(StoppingHandler(scanner.Handler())));
        if (!OpenScannerDevice(listener.Path().c_str())) return 3;
        // Connected: the name is not needed any more, and a killed probe leaves none behind.
        unlink(listener.Path().c_str());
        if (flow == "scan") rc = RunScan();
        if (flow == "calibrate") rc = RunCalibration();
        CloseScannerDevice();
        platform::ClockIdleScope idle;
    }
    platform::VirtualCountDeviceMessages(false);
    ProcessDetach();
    return rc;
}
