// A process that starts a scan on a scanner another process serves, as `ktscan scan` does, on
// the virtual clock: attaches to the section named by its tag, opens the scanner at DEVICE
// (which moves it to the scanner's section), initialises it, prints "initialized RESULT ERROR",
// waits for a line on standard input, scans a small colour window into the file IMAGE, prints
// "scanned RESULT ERROR" and detaches.
//   warm_start_probe TAG DEVICE IMAGE
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ktscan/ktscan.h"
#include "platform/clock.h"
#include "platform/shared_section.h"
#include "state/shared_state.h"
#include "warm_start_window.h"

using namespace kt;

namespace {

int32_t Scan(const char* path) {
    ScanParameter p{};
    ResetScanner(&p);
    p.Mode = 4;
    p.BitDepth = 24;
    p.XResolution = p.YResolution = test::kWarmStartDpi;
    p.Left = test::kWarmStartWindow.left;
    p.Top = test::kWarmStartWindow.top;
    p.Width = test::kWarmStartWindow.width;
    p.Height = test::kWarmStartWindow.height;
    DataStatus ds{};
    if (SetScanParameter(&p) != 1 || GetDataStatus(&ds) != 1) return 0;
    if (StartScan() != 1) return 0;
    std::vector<uint8_t> image(ds.TotalBytes);
    const int32_t read = ReadScan(0, image.data(), ds.TotalBytes);
    if (StopScan() != 1 || read != 1) return 0;
    FILE* f = std::fopen(path, "wb");
    if (!f) return 0;
    const bool written = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    return std::fclose(f) == 0 && written ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    platform::SetSharedSectionTag(argv[1]);
    platform::UseVirtualClock(true);
    platform::NowMicros();  // this thread takes part in the clock
    ProcessAttach();
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    int32_t done = FindScannerEx(argv[2]);
    if (done == 1) done = InitializeScanner();
    std::printf("initialized %d %u\n", done, Process().LastError.load());
    char line[8];
    if (done == 1 && std::fgets(line, sizeof line, stdin) != nullptr) {
        done = Scan(argv[3]);
        std::printf("scanned %d %u\n", done, Process().LastError.load());
    }
    ProcessDetach();
    return done == 1 ? 0 : 1;
}
