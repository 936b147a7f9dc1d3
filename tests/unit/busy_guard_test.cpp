// The busy guard's admission rules and its one-at-a-time admission under a race.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "api/busy_guard.h"
#include "driver_env.h"
#include "platform/clock.h"
#include "state/shared_state.h"

namespace kt {
namespace {

enum class Guard { Waiting, WaitingOwnerSkips, Calibration, Immediate };

GuardHold Take(Guard g) {
    switch (g) {
        case Guard::Waiting:
            return TakeWaitingGuard(false);
        case Guard::WaitingOwnerSkips:
            return TakeWaitingGuard(true);
        case Guard::Calibration:
            return TakeCalibrationGuard();
        case Guard::Immediate:
            return TakeImmediateGuard();
    }
    return {};
}

struct GuardCase {
    const char* name;
    Guard guard;
    int32_t busy, open;
    bool owner;
    Result expected;
    int32_t busy_after;
    bool waits;  // the refusal comes only after the 500 ms wait
};

// Calls in progress that never finish: every wait runs out.
const GuardCase kCases[] = {
    {"idle waiting", Guard::Waiting, 0, 0, false, Ok, 1, false},
    {"idle calibration", Guard::Calibration, 0, 0, false, Ok, 1, false},
    {"idle immediate", Guard::Immediate, 0, 0, false, Ok, 1, false},
    {"one call, waiting gives up", Guard::Waiting, 1, 0, false, ErrBusy, 1, true},
    {"two calls, waiting refuses", Guard::Waiting, 2, 0, false, ErrBusy, 2, false},
    {"scan open, waiting refuses", Guard::Waiting, 0, 1, false, ErrBusy, 0, false},
    {"scan open, owner's start passes", Guard::WaitingOwnerSkips, 1, 1, true, Ok, 2, false},
    {"scan open, non-owner start refused", Guard::WaitingOwnerSkips, 0, 1, false, ErrBusy, 0,
     false},
    {"two calls, calibration waits", Guard::Calibration, 2, 0, false, ErrBusy, 2, true},
    {"scan open, calibration refuses", Guard::Calibration, 0, 1, false, ErrBusy, 0, false},
    {"one call, immediate refuses", Guard::Immediate, 1, 0, false, ErrBusy, 1, false},
    {"scan open, immediate refuses", Guard::Immediate, 0, 1, false, ErrBusy, 0, false},
};

class BusyGuard : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ResetDriverState();
        platform::UseVirtualClock(true);
        platform::NowMicros();
    }
};

TEST_F(BusyGuard, AdmissionTable) {
    for (const GuardCase& c : kCases) {
        Shared().BusyCount = c.busy;
        Shared().ScanOpenCount = c.open;
        Process().ScanOwner = c.owner;
        uint64_t t0 = platform::NowMicros();
        GuardHold hold = Take(c.guard);
        EXPECT_EQ(hold.Status(), c.expected) << c.name;
        uint64_t waited = platform::NowMicros() - t0;
        EXPECT_EQ(Shared().BusyCount.load(), c.busy_after) << c.name;
        hold.Release();
        EXPECT_EQ(Shared().BusyCount.load(), c.busy) << c.name;
        EXPECT_EQ(Shared().ScanOpenCount.load(), c.open) << c.name;
        if (c.waits)
            EXPECT_GE(waited, 500'000u) << c.name;
        else
            EXPECT_LT(waited, 500'000u) << c.name;
    }
}

// One call in progress that ends within the wait: the waiting caller gets in after it.
TEST_F(BusyGuard, WaitingCallerProceedsWhenTheOtherCallEnds) {
    GuardHold first = TakeImmediateGuard();
    ASSERT_TRUE(first.Held());
    std::atomic<bool> started{false};
    std::thread other([&] {
        platform::NowMicros();
        started = true;
        platform::SleepMs(200);
        first.Release();
    });
    while (!started) std::this_thread::yield();
    GuardHold second = TakeWaitingGuard(false);
    EXPECT_EQ(second.Status(), Ok);
    EXPECT_EQ(Shared().BusyCount.load(), 1);
    platform::ClockIdleScope idle;
    other.join();
}

TEST_F(BusyGuard, RacingCallersAreAdmittedOneAtATime) {
    for (int round = 0; round < 200; ++round) {
        Shared().BusyCount = 0;
        std::atomic<int> go{0}, admitted{0};
        GuardHold holds[2];
        auto contender = [&](int i) {
            ++go;
            while (go < 2) std::this_thread::yield();
            holds[i] = TakeImmediateGuard();
            if (holds[i].Held()) ++admitted;
        };
        std::thread a(contender, 0), b(contender, 1);
        {
            platform::ClockIdleScope idle;
            a.join();
            b.join();
        }
        ASSERT_EQ(admitted.load(), 1) << "round " << round;
        ASSERT_EQ(Shared().BusyCount.load(), 1);
        holds[0].Release();
        holds[1].Release();
        ASSERT_EQ(Shared().BusyCount.load(), 0);
    }
}

TEST_F(BusyGuard, HoldReleasesOnScopeExit) {
    {
        GuardHold hold = TakeWaitingGuard(false);
        EXPECT_TRUE(hold.Held());
        EXPECT_EQ(Shared().BusyCount.load(), 1);
        GuardHold moved = std::move(hold);  // a hold moves, it is not copied
        EXPECT_FALSE(hold.Held());
        EXPECT_EQ(Shared().BusyCount.load(), 1);
    }
    EXPECT_EQ(Shared().BusyCount.load(), 0);
}

// A scan open elsewhere (a living process, so nothing to reclaim) refuses OpenScan, and the
// refused caller's own record is left with no scan in it: a scan recorded but never opened
// would be taken out of the count, from under the living owner, once this process has ended.
TEST_F(BusyGuard, ARefusedOpenScanLeavesNoScanInTheCallersRecord) {
    Shared().ScanOpenCount = 1;
    EXPECT_EQ(OpenScan(), ErrBusy);
    EXPECT_FALSE(Process().ScanOwner);
    EXPECT_EQ(Shared().ScanOpenCount.load(), 1);
    int records = 0;
    for (const GuardHolder& h : Shared().holders.slot) {
        if (h.Pid.load() != static_cast<uint32_t>(getpid())) continue;
        ++records;
        EXPECT_EQ(h.Scans.load(), 0);
    }
    EXPECT_LE(records, 1) << "the caller is recorded at most once";
    Shared().ScanOpenCount = 0;
    EXPECT_EQ(OpenScan(), Ok);
    CloseScan();
    EXPECT_EQ(Shared().ScanOpenCount.load(), 0);
}

}  // namespace
}  // namespace kt
