// The virtual scanner behind a real SOCK_SEQPACKET connection, as the driver's link sees it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_host.h"

namespace {

class Link {
  public:
    explicit Link(int fd) : fd_(fd) {}
    ~Link() {
        if (fd_ >= 0) close(fd_);
    }
    bool Send(const std::vector<uint8_t>& m) {
        return send(fd_, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
    }
    // One reply, or empty after `ms` without one.
    std::vector<uint8_t> Receive(int ms = 2000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return {};
        std::vector<uint8_t> buf(70000);
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? n : 0);
        return buf;
    }

  private:
    int fd_;
};

TEST(Wire, RegisterWritesAndReadsOverTheSocket) {
    simtest::FakeClock clock;
    ktsim::VirtualScanner scanner(clock.Time());
    Link link(scanner.Connect());
    ASSERT_TRUE(link.Send({0x00, 0x73, 0x00, 0x01, 0x42}));
    ASSERT_TRUE(link.Send({0x01, 0x73, 0x00, 0x02}));
    EXPECT_EQ(link.Receive(), (std::vector<uint8_t>{0x42, 0x42}));
    EXPECT_TRUE(scanner.Serving());
}

TEST(Wire, MalformedMessagesGetNoAnswerAndDoNotStopTheServer) {
    simtest::FakeClock clock;
    ktsim::VirtualScanner scanner(clock.Time());
    std::vector<std::string> rejected;
    scanner.OnRejected([&](const std::string& why) { rejected.push_back(why); });
    Link link(scanner.Connect());
    ASSERT_TRUE(link.Send({0x05}));
    ASSERT_TRUE(link.Send(std::vector<uint8_t>(70000, 0x01)));  // longer than any message
    ASSERT_TRUE(link.Send({0x01, 0x73, 0x00, 0x01}));
    EXPECT_EQ(link.Receive(), (std::vector<uint8_t>{0x00}));
    EXPECT_EQ(rejected.size(), 2u);
    EXPECT_TRUE(scanner.Serving());
}

TEST(Wire, SilenceLeavesTheReadUnansweredAndDisconnectClosesTheLink) {
    simtest::FakeClock clock;
    ktsim::VirtualScanner scanner(clock.Time());
    Link link(scanner.Connect());
    scanner.InjectFault(ktsim::Fault::Silence(ktsim::Fault::kNow, 1));
    ASSERT_TRUE(link.Send({0x01, 0x02, 0x00, 0x01}));
    EXPECT_TRUE(link.Receive(100).empty());
    ASSERT_TRUE(link.Send({0x01, 0x02, 0x00, 0x01}));
    EXPECT_EQ(link.Receive().size(), 1u) << "answers again";
    scanner.InjectFault(ktsim::Fault::Disconnect());
    link.Send({0x01, 0x02, 0x00, 0x01});
    EXPECT_TRUE(link.Receive().empty());
    for (int i = 0; i < 200 && scanner.Serving(); ++i) usleep(5000);
    EXPECT_FALSE(scanner.Serving());
    // A new connection works again.
    Link again(scanner.Connect());
    ASSERT_TRUE(again.Send({0x01, 0x02, 0x00, 0x01}));
    EXPECT_EQ(again.Receive().size(), 1u);
}

TEST(Wire, EveryConnectionIsServedAtOnceAndAnsweredOnItsOwn) {
    simtest::FakeClock clock;
    ktsim::VirtualScanner scanner(clock.Time());
    Link first(scanner.Connect());
    Link second(scanner.Connect());
    EXPECT_EQ(scanner.Connections(), 2u);
    ASSERT_TRUE(second.Send({0x00, 0x73, 0x00, 0x01, 0x42}));
    // Each connection has its own thread: the read goes out once the write has arrived.
    for (int i = 0; i < 400 && scanner.TransactionCount() == 0; ++i) usleep(5000);
    ASSERT_TRUE(first.Send({0x01, 0x73, 0x00, 0x01}));
    EXPECT_EQ(first.Receive(), (std::vector<uint8_t>{0x42})) << "one chip behind both";
    ASSERT_TRUE(second.Send({0x01, 0x73, 0x00, 0x03}));
    EXPECT_EQ(second.Receive(), (std::vector<uint8_t>{0x42, 0x42, 0x42}));
    EXPECT_TRUE(first.Receive(100).empty()) << "the other connection's answer stays there";
}

// A host that has closed its end had its writes delivered, but its read requests are answered to
// nobody: they are dropped, and take nothing from the chip.
TEST(Wire, AClosedConnectionsQueuedReadsAreDroppedAndItsWritesKept) {
    simtest::FakeClock clock;
    ktsim::VirtualScanner scanner(clock.Time());
    int fds[2];
    ASSERT_TRUE(ktsim::MakeSeqPacketPair(fds));
    const std::vector<std::vector<uint8_t>> queued = {
        {0x00, 0x73, 0x00, 0x01, 0x5A}, {0x01, 0x73, 0x00, 0x01}, {0x01, 0x06, 0x00, 0x10}};
    for (const auto& m : queued) ASSERT_EQ(send(fds[0], m.data(), m.size(), 0), ssize_t(m.size()));
    close(fds[0]);
    scanner.Attach(fds[1]);  // served only now, after the host has gone
    for (int i = 0; i < 400 && scanner.Serving(); ++i) usleep(5000);
    EXPECT_FALSE(scanner.Serving());
    EXPECT_EQ(scanner.Register(0x73), 0x5A);
    ktsim::TraceView trace = scanner.Trace();
    EXPECT_EQ(trace.ReadsOf(0x73), 0u);
    EXPECT_EQ(trace.ReadsOf(0x06), 0u) << "the memory address did not move for nobody";
    EXPECT_EQ(scanner.TransactionCount(), 1u);
}

TEST(Wire, ImageDataComesInOneMessageOfTheRequestedLength) {
    simtest::SimHost h;  // set the capture up directly, then read it over a socket
    h.LoadPowerUpTable();
    h.WriteReg(0x07, 0x03);
    h.Sleep(1000);
    Link link(h.scanner.Connect());
    ASSERT_TRUE(link.Send({0x01, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(link.Receive().size(), 65535u);
}

}  // namespace
