// Framing of write packets and read requests on the wire, and the link's failure cases.
#include <gtest/gtest.h>

#include <numeric>

#include "driver_env.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "scripted_device.h"

namespace kt {
namespace {

using Bytes = std::vector<uint8_t>;

// The device is a member, so its path exists before SetUp opens it, and every test starts with a
// fresh device and connection.
class PacketFraming : public ::testing::Test {
  protected:
    void SetUp() override {
        // Reset comes before the open, because it also drops any handle an earlier test left
        // behind.
        test::ResetDriverState();
        ASSERT_TRUE(OpenScannerDevice(dev.Path().c_str()));
    }
    test::ScriptedDevice dev;
};

// Bytes count up from 1 and wrap from 255 to 0, so a lost, repeated or swapped byte shows up;
// Ramp(10) is 1 to 10.
Bytes Ramp(size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t{1});
    return b;
}

struct WriteCase {
    size_t length;
    // For example, 61 data bytes give 64 (60 + 4) and then 5 (1 + 4).
    std::vector<size_t> packet_sizes;  // whole packets including the 4-byte header
};

TEST_F(PacketFraming, WritesSplitIntoPacketsOfSixtyDataBytes) {
    // Zero bytes send no packet at all, and 120, an exact multiple of 60, must not be followed by
    // an empty packet.
    const WriteCase cases[] = {{0, {}}, {1, {5}}, {60, {64}}, {61, {64, 5}}, {120, {64, 64}}};
    for (const WriteCase& c : cases) {
        dev.ClearMessages();
        Bytes data = Ramp(c.length);
        ASSERT_TRUE(PacketWrite(0x06, data.data(), data.size())) << c.length;
        auto raw = dev.RawMessages();
        // This has to stop the test on a mismatch, since the loop below indexes packet_sizes by
        // the packets received.
        ASSERT_EQ(raw.size(), c.packet_sizes.size()) << c.length;
        Bytes joined;
        for (size_t i = 0; i < raw.size(); ++i) {
            ASSERT_EQ(raw[i].size(), c.packet_sizes[i]);
            size_t n = raw[i].size() - 4;
            EXPECT_EQ(raw[i][0], 0x00);
            EXPECT_EQ(raw[i][1], 0x06);
            // The length field is big-endian and counts the data only, without the header.
            EXPECT_EQ((raw[i][2] << 8) | raw[i][3], static_cast<int>(n));
            joined.insert(joined.end(), raw[i].begin() + 4, raw[i].end());
        }
        EXPECT_EQ(joined, data) << c.length;
    }
}

TEST_F(PacketFraming, OneByteWriteIsFiveBytePacket) {
    const uint8_t v = 0x5A;
    ASSERT_TRUE(PacketWrite(0x26, &v, 1));
    EXPECT_EQ(dev.RawMessages(), (std::vector<Bytes>{{0x00, 0x26, 0x00, 0x01, 0x5A}}));
}

TEST_F(PacketFraming, ReadOfZeroBytesSendsNothing) {
    uint8_t b = 0;
    EXPECT_TRUE(PacketRead(0x02, &b, 0));
    EXPECT_TRUE(dev.Messages().empty());
}

TEST_F(PacketFraming, LargeReadIsSplitAt65535) {
    // 65535 is the largest count the 16-bit length field can carry, so 65536 bytes need a request
    // for 0xFFFF and another for 1.
    Bytes first(65535, 0xAB);
    dev.ScriptRead(first);
    dev.ScriptRead({0xCD});
    Bytes buf(65536);
    ASSERT_TRUE(PacketRead(0x00, buf.data(), buf.size()));
    EXPECT_EQ(dev.RawMessages(),
              (std::vector<Bytes>{{0x01, 0x00, 0xFF, 0xFF}, {0x01, 0x00, 0x00, 0x01}}));
    // These two bytes lie on either side of the split and show that the second answer is stored
    // directly behind the first.
    EXPECT_EQ(buf[65534], 0xAB);
    EXPECT_EQ(buf[65535], 0xCD);
}

TEST_F(PacketFraming, ShortReadIsFollowedByRequestForTheRest) {
    dev.ScriptRead({1, 2, 3});
    // Three of the ten bytes have arrived, so the second request must ask for 7, not for 10 again.
    dev.ScriptRead({4, 5, 6, 7, 8, 9, 10});
    Bytes buf(10);
    ASSERT_TRUE(PacketRead(0x00, buf.data(), buf.size()));
    EXPECT_EQ(dev.RawMessages(),
              (std::vector<Bytes>{{0x01, 0x00, 0x00, 0x0A}, {0x01, 0x00, 0x00, 0x07}}));
    EXPECT_EQ(buf, Ramp(10));
}

TEST_F(PacketFraming, ReadDeliveringNothingFails) {
    // An empty answer makes no progress, so the read has to fail instead of asking for the rest as
    // it does after a short one.
    dev.ScriptRead({});
    uint8_t b = 0;
    EXPECT_FALSE(PacketRead(0x01, &b, 1));
}

TEST_F(PacketFraming, PeerClosingMidTransferFails) {
    dev.ScriptRead({1, 2});
    dev.ScriptClose();
    Bytes buf(4);
    EXPECT_FALSE(PacketRead(0x00, buf.data(), buf.size()));
    // The write goes to the same closed connection and has to report failure too.
    const uint8_t v = 1;
    EXPECT_FALSE(PacketWrite(0x07, &v, 1));
}

TEST_F(PacketFraming, ReadTimesOutAfterTenSecondsOfVirtualTime) {
    platform::UseVirtualClock(true);
    dev.ScriptNoAnswer();
    uint8_t b = 0;
    uint64_t start = platform::NowMicros();
    EXPECT_FALSE(PacketRead(0x02, &b, 1));
    uint64_t waited = platform::NowMicros() - start;
    EXPECT_GE(waited, 10'000'000u);
    // The upper bound leaves 0.1 s of slack, enough to catch a wait that is run twice.
    EXPECT_LT(waited, 10'100'000u);
}

TEST_F(PacketFraming, WriteTimesOutAfterThirtySecondsOfVirtualTime) {
    platform::UseVirtualClock(true);
    dev.StopReadingAfter(1);
    const uint8_t v = 0;
    // The device takes one message and then nothing more: the socket buffer fills up and the
    // write that cannot go out waits for its 30 s limit.
    uint64_t before_fail = 0, failed_at = 0;
    // The number of writes the socket buffer takes is not fixed, so the loop goes on until one
    // fails; its bound only keeps it from running forever.
    for (int i = 0; i < 100000; ++i) {
        // Taken anew before each write, so that only the failing write's wait is measured.
        before_fail = platform::NowMicros();
        if (!PacketWrite(0x10, &v, 1)) {
            failed_at = platform::NowMicros();
            break;
        }
    }
    ASSERT_NE(failed_at, 0u) << "no write ever timed out";
    EXPECT_GE(failed_at - before_fail, 30'000'000u);
    EXPECT_LT(failed_at - before_fail, 30'100'000u);
}

TEST_F(PacketFraming, LateAnswerToATimedOutReadIsNotTakenForTheNextOne) {
    platform::UseVirtualClock(true);
    dev.ScriptNoAnswer();
    uint8_t b = 0;
    ASSERT_FALSE(PacketRead(0x02, &b, 1));
    // The stale 0xEE is already waiting when the next read starts; that read must drop it and
    // return its own 0x01.
    dev.SendLateAnswer({0xEE});
    platform::VirtualDeviceSilent(false);
    dev.ScriptRead({0x01});
    ASSERT_TRUE(PacketRead(0x02, &b, 1));
    EXPECT_EQ(b, 0x01);
}

// A daemon that cannot serve the connection answers with its refusal, longer than any answer:
// never taken for data, whatever the read asked for, nor when it came before the request; the
// connection is then over.
TEST_F(PacketFraming, ARefusalIsNeverTakenForDataAndEndsTheConnection) {
#ifdef _WIN32
    GTEST_SKIP() << "the refusal is the socket daemon's; the pipe daemon of Windows has none";
#endif
    const std::string why = "ktscan-sim refused the connection: 64 drivers are connected";
    struct Case {
        size_t length;
        bool before_the_request;
    };
    // 65535 is the most a single request can ask for, so even the largest read must tell a refusal
    // from data.
    const Case cases[] = {{1, false}, {300, false}, {65535, false}, {1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.before_the_request ? " queued" : " answered"));
        // A refusal ends the connection, so each case needs its own device and handle, replacing
        // the one SetUp opened.
        test::ResetDriverState();
        test::ScriptedDevice fresh;
        ASSERT_TRUE(OpenScannerDevice(fresh.Path().c_str()));
        uint8_t served = 0;
        // This successful read shows that the failures below come from the refusal and not from a
        // bad connection.
        ASSERT_TRUE(PacketRead(0x69, &served, 1)) << "the device serves the connection";
        if (c.before_the_request)
            fresh.SendLateAnswer(ktsim::RefusalMessage(why));
        else
            fresh.ScriptRefusal(why);
        Bytes buf(c.length);
        EXPECT_FALSE(PacketRead(0x69, buf.data(), buf.size()));
        const uint8_t v = 1;
        EXPECT_FALSE(PacketWrite(0x73, &v, 1)) << "the connection is over";
        CloseScannerDevice();
    }
}

// A plain TEST without the fixture, because SetUp would open a device.
TEST(PacketLink, TransfersWithoutAnOpenDeviceFailWithoutSystemCalls) {
    test::ResetDriverState();
    uint8_t b = 0;
    EXPECT_FALSE(PacketWrite(0x07, &b, 1));  // no handle yet
    EXPECT_FALSE(PacketRead(0x07, &b, 1));
    // The failed open changes the state from no handle to an invalid one, and transfers must fail
    // in both.
    EXPECT_FALSE(OpenScannerDevice("/nonexistent/scanner"));
    EXPECT_FALSE(PacketWrite(0x07, &b, 1));  // invalid handle
    EXPECT_FALSE(PacketRead(0x07, &b, 1));
}

}  // namespace
}  // namespace kt
