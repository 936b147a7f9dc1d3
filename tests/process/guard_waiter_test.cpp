// A call of another process waiting for the busy guard while this process holds it: when this
// process opens a scan under the guard and then lets only the guard go (as SetScanParameter
// does), the waiter is refused with ErrBusy and gives the guard back instead of driving the
// scanner beside the scan's owner.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/busy_guard.h"
#include "driver_env.h"
#include "probe_process.h"
#include "state/shared_state.h"

namespace kt {
namespace {

TEST(GuardWaiterTest, IsRefusedWhenAScanWasOpenedDuringItsWait) {
    test::ResetDriverState();
    for (const char* command : {"initialize", "calibrate"}) {
        SCOPED_TRACE(command);
        GuardHold hold = TakeImmediateGuard();
        ASSERT_TRUE(hold.Held());
        Probe waiter(test::SectionTag(), command);
        ASSERT_EQ(waiter.Line(), "waiting");
        // Let it get into its wait for the guard (up to 500 ms). Should it be slower to get
        // there, it finds the scan open at once and is refused the same way.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(OpenScan(), Ok);
        hold.Release();
        EXPECT_EQ(waiter.Line(), "result=0 error=150");
        EXPECT_EQ(waiter.Finish(), 0);
        EXPECT_EQ(Shared().BusyCount.load(), 0) << "the waiter kept the guard";
        EXPECT_EQ(Shared().ScanOpenCount.load(), 1);
        CloseScan();
    }
}

}  // namespace
}  // namespace kt
