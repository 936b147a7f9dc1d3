// The ktscan-sim daemon as a process: two driver connections in turn, the control socket,
// refusal of unsafe socket paths and bad input, and a clean end on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

class TempDir {
  public:
    TempDir() {
        char t[] = "/tmp/ktsim_daemon_XXXXXX";
        path_ = mkdtemp(t);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        [[maybe_unused]] int r = system(cmd.c_str());
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

int ConnectTo(const std::string& path, int type) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string Receive(int fd, int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "";
    char buf[70000];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
}

class Daemon {
  public:
    explicit Daemon(std::vector<std::string> args) {
        std::vector<char*> argv;
        args.insert(args.begin(), KTSCAN_SIM_BINARY);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, KTSCAN_SIM_BINARY, nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~Daemon() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until `path` exists (the daemon is ready), or the daemon ended.
    bool WaitFor(const std::string& path) {
        for (int i = 0; i < 1000; ++i) {
            struct stat st;
            if (stat(path.c_str(), &st) == 0) return true;
            if (Exited()) return false;
            usleep(10000);
        }
        return false;
    }
    bool Exited() {
        if (status_ >= 0) return true;
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            pid_ = -1;
            return true;
        }
        return false;
    }
    int Terminate() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        return Wait();
    }
    int Wait() {
        if (status_ < 0 && pid_ > 0) {
            int st;
            waitpid(pid_, &st, 0);
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            pid_ = -1;
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

std::string Control(int fd, const std::string& line) {
    std::string l = line + "\n";
    if (send(fd, l.data(), l.size(), MSG_NOSIGNAL) < 0) return "";
    return Receive(fd);
}

TEST(Daemon, ServesTwoConnectionsInTurnTakesControlCommandsAndEndsOnSigterm) {
    TempDir dir;
    const std::string dev = dir / "scanner.sock", ctl = dir / "control.sock";
    Daemon d({"--socket", dev, "--control", ctl, "--seed", "7", "--speed", "50"});
    ASSERT_TRUE(d.WaitFor(ctl));
    struct stat st;
    ASSERT_EQ(stat(ctl.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int c1 = ConnectTo(dev, SOCK_SEQPACKET);
    ASSERT_GE(c1, 0);
    const uint8_t write_echo[] = {0x00, 0x73, 0x00, 0x01, 0x5A};
    const uint8_t read_echo[] = {0x01, 0x73, 0x00, 0x01};
    ASSERT_EQ(send(c1, write_echo, 5, 0), 5);
    ASSERT_EQ(send(c1, read_echo, 4, 0), 4);
    EXPECT_EQ(Receive(c1), "\x5A");
    const uint8_t garbage[] = {0x09, 0x09};
    ASSERT_EQ(send(c1, garbage, 2, 0), 2);  // rejected, not fatal
    close(c1);

    int c2 = -1;
    for (int i = 0; i < 100 && c2 < 0; ++i) {
        c2 = ConnectTo(dev, SOCK_SEQPACKET);
        if (c2 < 0) usleep(10000);
    }
    ASSERT_GE(c2, 0);
    ASSERT_EQ(send(c2, read_echo, 4, 0), 4);
    EXPECT_EQ(Receive(c2), "\x5A") << "the same scanner serves the next connection";

    int c = ConnectTo(ctl, SOCK_STREAM);
    ASSERT_GE(c, 0);
    EXPECT_EQ(Control(c, "press 2"), "ok\n");
    const uint8_t read_status[] = {0x01, 0x02, 0x00, 0x01};
    ASSERT_EQ(send(c2, read_status, 4, 0), 4);
    std::string s = Receive(c2);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0] & 0x1C, 0x08);
    EXPECT_EQ(Control(c, "release 2"), "ok\n");
    EXPECT_EQ(Control(c, "power-cycle"), "ok\n");
    EXPECT_EQ(Control(c, "fault silence count 1"), "ok\n");
    EXPECT_EQ(Control(c, "fault dim-light 1 50"), "ok\n");
    EXPECT_EQ(Control(c, "fault bright-dark 2560 at 5"), "ok\n");
    EXPECT_NE(Control(c, "fault dim-light 1 101").find("error: bad percent"), std::string::npos);
    EXPECT_EQ(Control(c, "load chart"), "ok\n");
    EXPECT_EQ(Control(c, "bogus"), "error: unknown command 'bogus' (try help)\n");
    EXPECT_EQ(Control(c, "press 9"), "error: press needs a button 1..3\n");
    EXPECT_NE(Control(c, "load /nonexistent.png").find("error: cannot open"), std::string::npos);
    EXPECT_NE(Control(c, "fault wrong-register 0x200").find("error: bad register"),
              std::string::npos);
    // A request for more than a message can hold is refused and the daemon goes on.
    ASSERT_EQ(send(c2, read_echo, 4, 0), 4);
    EXPECT_EQ(Receive(c2, 200), "") << "silenced read";
    std::vector<uint8_t> too_long(70000, 0x01);
    send(c2, too_long.data(), too_long.size(), 0);
    ASSERT_EQ(send(c2, read_echo, 4, 0), 4);
    EXPECT_EQ(Receive(c2), std::string(1, '\0')) << "echo cleared by the power cycle";
    close(c2);
    close(c);

    EXPECT_EQ(d.Terminate(), 0);
    EXPECT_NE(stat(dev.c_str(), &st), 0) << "socket files removed";
    EXPECT_NE(stat(ctl.c_str(), &st), 0);
}

TEST(Daemon, RefusesPathsItMustNotTouchAndBadArguments) {
    TempDir dir;
    const std::string file = dir / "not-a-socket";
    std::ofstream(file) << "precious";
    {
        Daemon d({"--socket", file});
        EXPECT_EQ(d.Wait(), 2);
        std::ifstream in(file);
        std::string content;
        in >> content;
        EXPECT_EQ(content, "precious") << "an existing file is never removed";
    }
    {
        Daemon d({"--socket", dir / "s.sock", "--document", dir / "missing.png"});
        EXPECT_EQ(d.Wait(), 2);
    }
    {
        Daemon d({"--socket", dir / "s.sock", "--speed", "fast"});
        EXPECT_EQ(d.Wait(), 2);
    }
    {
        Daemon d({"--document", "x"});
        EXPECT_EQ(d.Wait(), 2);
    }
    // A socket in use by a running daemon is left alone; a stale one is replaced.
    const std::string dev = dir / "busy.sock";
    Daemon first({"--socket", dev});
    ASSERT_TRUE(first.WaitFor(dev));
    {
        Daemon second({"--socket", dev});
        EXPECT_EQ(second.Wait(), 2);
    }
    int c = ConnectTo(dev, SOCK_SEQPACKET);
    EXPECT_GE(c, 0) << "the first daemon still serves";
    if (c >= 0) close(c);
    EXPECT_EQ(first.Terminate(), 0);
    // Leave a stale socket behind: bind without listening, then close.
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, dev.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(s);
    Daemon third({"--socket", dev});
    ASSERT_TRUE(third.WaitFor(dev));
    c = -1;
    for (int i = 0; i < 100 && c < 0; ++i) {
        c = ConnectTo(dev, SOCK_SEQPACKET);
        if (c < 0) usleep(10000);
    }
    EXPECT_GE(c, 0) << "the stale socket was replaced";
    if (c >= 0) close(c);
    EXPECT_EQ(third.Terminate(), 0);
}

}  // namespace
