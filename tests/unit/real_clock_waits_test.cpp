// The driver's waits on the real clock, which the suite otherwise runs on the virtual one: an
// event wait ends at its deadline and not before, and wakes for a SetEvent from another thread;
// a device wait ends at its deadline when nothing comes, early when the device has hung up,
// and reports a message that is there. These are the paths a real scanner takes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "driver_env.h"
#include "platform/clock.h"
#include "platform/device_file.h"
#include "platform/event.h"
#include "sim/wire_server.h"

namespace kt::platform {
namespace {

TEST(RealClockWaits, AnEventWaitEndsAtItsDeadlineOrWhenSet) {
    test::ResetDriverState();
    Event e;
    uint64_t t0 = NowMicros();
    EXPECT_FALSE(WaitEvent(e, 30));
    EXPECT_GE(NowMicros() - t0, 30'000u) << "a wait may not end before its deadline";

    Event auto_reset{false, false};
    std::thread setter([&] {
        SleepMs(10);
        SetEvent(auto_reset);
    });
    EXPECT_TRUE(WaitEvent(auto_reset, kInfinite));
    setter.join();
    EXPECT_FALSE(auto_reset.signalled) << "a successful wait takes an auto-reset event";
    SetEvent(e);
    EXPECT_TRUE(WaitEvent(e, 0)) << "a manual-reset event stays set";
    EXPECT_TRUE(WaitEvent(e, 0));
}

// A device socket served by nobody: `peer` is the other end.
struct SilentDevice {
    SilentDevice() {
        int fds[2];
        EXPECT_TRUE(ktsim::MakeSeqPacketPair(fds));
        h.fd = fds[0];
        h.state = DeviceHandle::State::Open;
        h.is_socket = true;
        peer = fds[1];
    }
    ~SilentDevice() {
        CloseDevice(h);
        if (peer >= 0) close(peer);
    }
    DeviceHandle h;
    int peer = -1;
};

TEST(RealClockWaits, ADeviceWaitEndsAtItsDeadlineAtAHangUpOrWithAMessage) {
    test::ResetDriverState();
    {
        SilentDevice d;
        uint64_t t0 = NowMicros();
        EXPECT_FALSE(WaitDeviceReady(d.h, false, 40));
        EXPECT_GE(NowMicros() - t0, 40'000u);
        const uint8_t answer = 0x5A;
        ASSERT_EQ(send(d.peer, &answer, 1, 0), 1);
        EXPECT_TRUE(WaitDeviceReady(d.h, false, 10'000));
        uint8_t got = 0;
        size_t moved = 0;
        EXPECT_EQ(TryRead(d.h, &got, 1, moved), TransferResult::Done);
        EXPECT_EQ(moved, 1u);
        EXPECT_EQ(got, 0x5A);
        EXPECT_TRUE(WaitDeviceReady(d.h, true, 10'000)) << "room to write";
    }
    {
        // The device end closed: the wait ends long before its deadline (the hang-up makes the
        // socket readable) and the read that follows delivers nothing.
        SilentDevice d;
        close(d.peer);
        d.peer = -1;
        uint64_t t0 = NowMicros();
        WaitDeviceReady(d.h, false, 60'000);
        EXPECT_LT(NowMicros() - t0, 30'000'000u) << "waited for a device that has gone";
        uint8_t b = 0;
        size_t moved = 7;
        const TransferResult r = TryRead(d.h, &b, 1, moved);
        EXPECT_FALSE(r == TransferResult::Done && moved > 0) << "no data from a closed device";
    }
    DeviceHandle none;
    EXPECT_FALSE(WaitDeviceReady(none, false, 10)) << "no handle: no wait on a descriptor";
}

}  // namespace
}  // namespace kt::platform
