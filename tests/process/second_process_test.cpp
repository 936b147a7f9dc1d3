// What another process can do while this one has a scan open or holds the busy guard, seen from
// that other process (here: the test, on the virtual scanner; the probe holds the section):
// SetScanParameter, InitialButton and ReadPushButton are refused with ErrBusy without a word to
// the scanner, while the lamp exports, which take no guard, reach it. The lamp records are the
// section's, so one process reads what another wrote. A second FindScannerEx keeps one
// descriptor open.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "probe_process.h"
#include "state/shared_state.h"
#include "virtual_scanner.h"

namespace kt {
namespace {

class SecondProcessTest : public test::VirtualScannerTest {};

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(SecondProcessTest, GuardedExportsAreRefusedAndTheLampsStillAnswer) {
    struct Call {
        const char* name;
        std::function<int32_t()> call;
        bool refused;  // else: it runs and reaches the scanner
    };
    ScanParameter record{};
    ASSERT_EQ(ResetScanner(&record), 1);
    ButtonInfo info{};
    ButtonReport report{};
    const Call calls[] = {
        {"SetScanParameter", [&] { return SetScanParameter(&record); }, true},
        {"InitialButton", [&] { return InitialButton(&info); }, true},
        {"ReadPushButton", [&] { return ReadPushButton(&report); }, true},
        {"LampOnEx", [] { return LampOnEx(2, 0); }, false},
        {"LampOffEx", [] { return LampOffEx(2, 0); }, false},
    };
    for (const char* holder : {"open-scan", "hold-guard"}) {
        SCOPED_TRACE(holder);
        Probe other(test::SectionTag(), holder);
        ASSERT_EQ(other.Line(), "ready");
        for (const Call& c : calls) {
            SCOPED_TRACE(c.name);
            Process().LastError.store(0);
            const uint64_t start = Sim().TransactionCount();
            const int32_t result = c.call();
            const size_t sent = Trace().Since(start).size();
            if (c.refused) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(Process().LastError.load(), ErrBusy);
                EXPECT_EQ(sent, 0u) << "a refused call reached the scanner";
            } else {
                EXPECT_EQ(result, 1) << Process().LastError.load();
                EXPECT_GT(sent, 0u);
            }
            EXPECT_FALSE(Process().ScanOwner);
        }
        EXPECT_EQ(other.Finish(), 0);
    }
    EXPECT_EQ(Shared().ScanOpenCount.load(), 0);
    EXPECT_EQ(Shared().BusyCount.load(), 0);
    // With the other process gone, the scan opens here.
    EXPECT_EQ(SetScanParameter(&record), 1) << Process().LastError.load();
    EXPECT_EQ(StopScan(), 1);
}

TEST_F(SecondProcessTest, LampRecordsAreSharedBetweenProcesses) {
    Probe writer(test::SectionTag(), "lamp-record");
    ASSERT_EQ(writer.Line(), "ready");
    LampOnOffData got{};
    ASSERT_EQ(ReadLampOnOffData(4, &got), 1);
    for (uint8_t i = 0; i < 12; ++i) EXPECT_EQ(got.Data[i], i + 1) << int(i);
    EXPECT_EQ(writer.Finish(), 0);
}

TEST_F(SecondProcessTest, ASecondFindScannerExKeepsOneDescriptor) {
    // After one reconnection the virtual scanner's side has what it keeps; from then on every
    // FindScannerEx must give its earlier descriptor back.
    ASSERT_EQ(FindScannerEx(Scanner().Path().c_str()), 1);
    Scanner().WaitIdle();
    const int before = OpenDescriptors();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(FindScannerEx(Scanner().Path().c_str()), 1);
        Scanner().WaitIdle();
        EXPECT_EQ(OpenDescriptors(), before) << "after FindScannerEx " << i + 2;
    }
    // The last one opened works.
    uint8_t v = 0;
    EXPECT_EQ(ReadRegister(0x69, &v), 1) << Process().LastError.load();
}

}  // namespace
}  // namespace kt
