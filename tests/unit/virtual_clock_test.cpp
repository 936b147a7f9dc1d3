// The virtual clock's rule: time moves only as far as every participating thread lets it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver_env.h"
#include "platform/clock.h"
#include "platform/clock_internal.h"
#include "platform/event.h"

namespace kt::platform {
namespace {

class VirtualClock : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ResetDriverState();
        UseVirtualClock(true);
        NowMicros();  // the test thread takes part (and holds the clock while it works)
    }
    void TearDown() override { UseVirtualClock(false); }
};

TEST_F(VirtualClock, SleepCostsNoWallTime) {
    auto wall = std::chrono::steady_clock::now();
    uint32_t t0 = TickCount();
    SleepMs(60000);
    EXPECT_GE(TickCount() - t0, 60000u);
    EXPECT_LT(std::chrono::steady_clock::now() - wall, std::chrono::seconds(5));
}

TEST_F(VirtualClock, TimedEventWaitTimesOutOnVirtualTime) {
    Event e;
    uint64_t t0 = NowMicros();
    EXPECT_FALSE(WaitEvent(e, 500));
    EXPECT_GE(NowMicros() - t0, 500'000u);
    SetEvent(e);
    EXPECT_TRUE(WaitEvent(e, 500));
}

// A thread busy in real time holds the clock: a sleeper does not wake until it lets go.
TEST_F(VirtualClock, BusyThreadHoldsTheClock) {
    std::atomic<bool> release{false};
    std::atomic<bool> busy_started{false};
    std::atomic<uint64_t> busy_seen{0};
    std::thread busy([&] {
        NowMicros();  // joins, busy from here on
        busy_started = true;
        while (!release) std::this_thread::yield();
        busy_seen = NowMicros();
    });
    while (!busy_started) std::this_thread::yield();
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        SleepMs(1000);
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // real time passes...
    {
        ClockIdleScope idle;  // ...while this thread only watches
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(woke.load());  // the busy thread holds virtual time
        release = true;
        busy.join();
        sleeper.join();
    }
    EXPECT_TRUE(woke.load());
    EXPECT_LT(busy_seen.load(), 1'000'000u);
}

// With several sleepers, time jumps to each wake-up in turn.
TEST_F(VirtualClock, JumpsToTheEarliestWakeUp) {
    std::atomic<uint64_t> woke_a{0}, woke_b{0};
    std::atomic<int> joined{0};
    std::thread a([&] {
        NowMicros();  // a participant (busy) before the test thread lets go
        ++joined;
        SleepMs(300);
        woke_a = NowMicros();
    });
    std::thread b([&] {
        NowMicros();
        ++joined;
        SleepMs(100);
        woke_b = NowMicros();
    });
    while (joined < 2) std::this_thread::yield();
    {
        ClockIdleScope idle;
        a.join();
        b.join();
    }
    EXPECT_GE(woke_b.load(), 100'000u);
    EXPECT_LT(woke_b.load(), 300'000u);
    EXPECT_GE(woke_a.load(), 300'000u);
}

TEST_F(VirtualClock, DeviceIdleHintFastForwardsOnlyWithOneBusyThread) {
    NowMicros();  // this thread is the one in the "transfer"
    uint64_t t0 = NowMicros();
    VirtualIdleUntil(t0 + 5'000'000);
    EXPECT_GE(NowMicros(), t0 + 5'000'000);
    // Nothing scheduled: a fixed quantum.
    uint64_t t1 = NowMicros();
    VirtualIdleUntil(UINT64_MAX);
    EXPECT_GE(NowMicros() - t1, kIdleQuantumUs);

    std::atomic<bool> stop{false}, started{false};
    std::thread other([&] {
        NowMicros();
        started = true;
        while (!stop) std::this_thread::yield();
    });
    while (!started) std::this_thread::yield();
    uint64_t t2 = NowMicros();
    VirtualIdleUntil(t2 + 5'000'000);  // another thread is computing: no jump
    EXPECT_LT(NowMicros(), t2 + 5'000'000);
    stop = true;
    ClockIdleScope idle;
    other.join();
}

// A transfer's bus time does not carry virtual time past a thread that a deadline has woken
// before that thread runs: on a real machine it runs at once, long before the next transfer
// ends. Here the device side charges 20 ms at a time, back to back, while a sleeper's 10 ms
// run out: the sleeper, when it looks, sees the time of the charge that woke it.
TEST_F(VirtualClock, ADeviceChargeWaitsForTheThreadItsDeadlineWoke) {
    const uint64_t t0 = NowMicros();
    std::atomic<bool> waiting{false};
    std::atomic<uint64_t> woke_at{0};
    std::thread sleeper([&] {
        std::unique_lock<std::mutex> lock(detail::WaitMutex());
        // The condition is looked at under the scheduler's lock, before the wait and at each
        // wake-up: the last look is the moment the sleeper runs again.
        detail::TimedWait(lock, t0 + 10'000, nullptr, [&] {
            woke_at = VirtualNowMicros();
            waiting = true;
            return false;
        });
    });
    std::atomic<bool> charged{false};
    std::thread device([&] {  // the device side, not a participant
        while (!waiting) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) VirtualCharge(20'000);
        charged = true;
    });
    while (!charged) std::this_thread::yield();  // holding the clock: only charges move it
    {
        ClockIdleScope idle;
        device.join();
        sleeper.join();
    }
    EXPECT_EQ(woke_at.load(), t0 + 20'000);
}

TEST_F(VirtualClock, BusyPollOfTheTickCountReachesItsLimit) {
    uint32_t start = TickCount();
    uint64_t polls = 0;
    while (TickCount() - start < 500) ++polls;
    EXPECT_GT(polls, 0u);
}

TEST(RealClock, SleepAndTicksAgree) {
    test::ResetDriverState();
    uint32_t t0 = TickCount();
    SleepMs(20);
    EXPECT_GE(TickCount() - t0, 19u);
    EXPECT_GT(CalendarSeconds(), 1'600'000'000);
}

}  // namespace
}  // namespace kt::platform
