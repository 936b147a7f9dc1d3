// The ktscan-sim daemon as a process: driver connections served at once, the control socket and
// its client, documents that must not hang or end it, the default sockets, refusal of unsafe
// socket paths and bad input, and a clean end on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this variable. Daemon copies the environment from it
// for the process it starts.
extern char** environ;

namespace {

// A scratch directory that lasts as long as the object. Declare it before any Daemon using it:
// objects are destroyed in reverse order, so the daemon is gone before its directory is removed.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal. The directory is created with mode 0700.
        char t[] = "/tmp/ktsim_daemon_XXXXXX";
        path_ = mkdtemp(t);
    }
    ~TempDir() {
        // Removal is recursive because a daemon ended by SIGKILL leaves its socket files behind.
        std::string cmd = "rm -rf '" + path_ + "'";
        [[maybe_unused]] int r = system(cmd.c_str());
    }
    // Only joins names and creates nothing. An empty name gives the directory itself with a
    // trailing slash, which the document test relies on.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Gives a connected descriptor that the caller closes, or -1. Close-on-exec keeps daemons started
// later from inheriting it; an inherited copy would hold the connection open after the test had
// closed its own.
int ConnectTo(const std::string& path, int type) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure was zeroed and one byte is held back, so the path always ends in a null byte;
    // a longer path is cut.
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Takes one message from a SOCK_SEQPACKET socket, or the bytes at hand from a stream. Silence
// until the time-out, a closed connection and an error all give an empty string, so a test
// expecting "" does not tell these apart.
std::string Receive(int fd, int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "";
    // Larger than the 65536 bytes of a refusal message. A smaller buffer would cut a SEQPACKET
    // message short, and its length is what tests check.
    char buf[70000];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
}

// Starts the daemon in the constructor and ends it in the destructor at the latest. Until the
// process is collected `pid_` is positive and `status_` is -1; afterwards `status_` holds the
// result and `pid_` is -1.
class Daemon {
  public:
    // `env`: NAME=VALUE entries replacing the inherited ones of that name ("NAME=" alone
    // removes it).
    explicit Daemon(std::vector<std::string> args, std::vector<std::string> env = {},
                    const std::string& stderr_file = "") {
        std::vector<char*> argv;
        // The program name goes in before any pointer is taken, since inserting moves the strings.
        args.insert(args.begin(), KTSCAN_SIM_BINARY);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            bool replaced = false;
            // The comparison includes the equals sign, so a variable whose name merely begins with
            // the same letters is kept. For "XDG_RUNTIME_DIR=/x" the first 16 characters must
            // match.
            for (const auto& r : env)
                replaced |= entry.compare(0, r.find('=') + 1, r, 0, r.find('=') + 1) == 0;
            if (!replaced) env_.push_back(entry);
        }
        // An entry ending in "=" has already dropped the inherited variable above and is not added
        // again, which is how a variable gets removed.
        for (const auto& r : env)
            if (r.back() != '=') env_.push_back(r);
        // Pointers are collected once `env_` is complete. Taken earlier, they could dangle after
        // the vector grew and moved its strings.
        std::vector<char*> envp;
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!stderr_file.empty())
            posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn reports failure by its return value and may leave the pid undefined, so it
        // is set back to -1 for the checks in the other methods.
        if (posix_spawn(&pid_, KTSCAN_SIM_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Daemon() {
        // The test on the pid matters: kill with -1 would signal every process this user may
        // signal.
        if (pid_ > 0) {
            // SIGKILL cannot be caught or ignored, so a hanging daemon cannot hang the test run as
            // well. The waitpid that follows keeps it from staying a zombie.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until `path` exists (the daemon is ready), or the daemon ended.
    bool WaitFor(const std::string& path) {
        // At most 1000 rounds of 10 ms, about 10 seconds plus the time of the checks. A daemon
        // that ends early is noticed within one round.
        for (int i = 0; i < 1000; ++i) {
            struct stat st;
            if (stat(path.c_str(), &st) == 0) return true;
            if (Exited()) return false;
            usleep(10000);
        }
        return false;
    }
    // Asks without blocking. The process is collected once and its pid forgotten, so that no later
    // signal can hit another process that was given the same number.
    bool Exited() {
        if (status_ >= 0) return true;
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            // Death by a signal is recorded as 128, which differs from the exit codes 0, 1 and 2
            // that the tests expect.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            pid_ = -1;
            return true;
        }
        return false;
    }
    // May be called after the daemon has ended: no signal is sent then, and the stored status
    // comes back.
    int Terminate() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        return Wait();
    }
    // Blocks until the process ends, without a time limit. Further calls give the same status; -1
    // means that it never started.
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
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    int status_ = -1;

  public:
    // Valid while the daemon runs. It is -1 once Exited, Wait or Terminate has collected the
    // process.
    pid_t Pid() const { return pid_; }
};

// Runs the daemon's binary to its end with standard output captured.
struct Ran {
    // The exit code, 128 after death by a signal, or -1 if no process could be started.
    int status;
    std::string out;
};
// The command goes through a shell. Single quotes keep spaces and dollar signs literal, but an
// argument must not contain a single quote itself. Standard error is not captured.
Ran RunSim(const std::vector<std::string>& args) {
    std::string cmd = KTSCAN_SIM_BINARY;
    for (const auto& a : args) cmd += " '" + a + "'";
    FILE* p = popen(cmd.c_str(), "r");
    Ran r{-1, ""};
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return r;
}

// Sends one command line and takes the next bytes received as its answer, so commands must
// strictly alternate with answers. MSG_NOSIGNAL turns a closed connection into an error; a SIGPIPE
// would end the test program.
std::string Control(int fd, const std::string& line) {
    std::string l = line + "\n";
    if (send(fd, l.data(), l.size(), MSG_NOSIGNAL) < 0) return "";
    return Receive(fd);
}

TEST(Daemon, ServesConnectionsAtOnceTakesControlCommandsAndEndsOnSigterm) {
    TempDir dir;
    const std::string dev = dir / "scanner.sock", ctl = dir / "control.sock";
    Daemon d({"--socket", dev, "--control", ctl, "--seed", "7"});
    // Waits for the control socket and then connects to the driver socket too, so the test also
    // depends on the driver socket being there by then.
    ASSERT_TRUE(d.WaitFor(ctl));
    struct stat st;
    ASSERT_EQ(stat(ctl.c_str(), &st), 0);
    // The control socket belongs to its owner alone, since anyone who can open it can change what
    // the scanner does.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int c1 = ConnectTo(dev, SOCK_SEQPACKET);
    ASSERT_GE(c1, 0);
    // A message starts with 0x00 for a write or 0x01 for a read, then the register, then a count
    // of two bytes with the high one first, then the data of a write. This one puts 0x5A into
    // register 0x73.
    const uint8_t write_echo[] = {0x00, 0x73, 0x00, 0x01, 0x5A};
    const uint8_t read_echo[] = {0x01, 0x73, 0x00, 0x01};
    ASSERT_EQ(send(c1, write_echo, 5, 0), 5);
    ASSERT_EQ(send(c1, read_echo, 4, 0), 4);
    EXPECT_EQ(Receive(c1), "\x5A");
    const uint8_t garbage[] = {0x09, 0x09};
    ASSERT_EQ(send(c1, garbage, 2, 0), 2);  // rejected, not fatal

    // A second connection while the first stays open: served at once, by the same chip, each
    // answer on its own connection.
    int c2 = ConnectTo(dev, SOCK_SEQPACKET);
    ASSERT_GE(c2, 0);
    ASSERT_EQ(send(c2, read_echo, 4, 0), 4);
    EXPECT_EQ(Receive(c2), "\x5A") << "the same scanner serves the second connection";
    // A count of 2 reads the same register twice, hence the answer of two equal bytes.
    const uint8_t read_echo2[] = {0x01, 0x73, 0x00, 0x02};
    ASSERT_EQ(send(c1, read_echo2, 4, 0), 4);
    EXPECT_EQ(Receive(c1), "\x5A\x5A");
    // A short wait, because the full five seconds would be spent each time the test passes.
    EXPECT_EQ(Receive(c2, 100), "") << "no answer meant for the other connection";
    close(c1);

    int c = ConnectTo(ctl, SOCK_STREAM);
    ASSERT_GE(c, 0);
    EXPECT_EQ(Control(c, "press 2"), "ok\n");
    const uint8_t read_status[] = {0x01, 0x02, 0x00, 0x01};
    ASSERT_EQ(send(c2, read_status, 4, 0), 4);
    std::string s = Receive(c2);
    ASSERT_EQ(s.size(), 1u);
    // The mask keeps the three button bits of register 0x02. Button 2 is the middle one, 0x08, and
    // the other two must be clear.
    EXPECT_EQ(s[0] & 0x1C, 0x08);
    EXPECT_EQ(Control(c, "release 2"), "ok\n");
    EXPECT_EQ(Control(c, "power-cycle"), "ok\n");
    // Armed here but used up later: the next read on the driver connection goes unanswered and the
    // one after that is answered again. Adding a read in between would shift the expected results
    // below.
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
    // The power cycle set the register back to zero. The string is built by length because the
    // literal "\0" would become an empty string, which is what Receive gives for no answer.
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
        // Exit code 2 stands for a daemon that refused to start, in contrast to 1 for a trace that
        // could not be written.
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
    // Each entry is one complete command line. The option before the bad part is valid where there
    // is one, so the refusal comes from the last words, which also label a failure.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--socket", dir / "s.sock", "--speed", "50"},
                                               {"--socket", dir / "s.sock", "--bogus"},
                                               {"--socket"},
                                               {"--socket", ""},
                                               {"--socket", dir / "s.sock", "--document", "x"}}) {
        Daemon d(args);
        EXPECT_EQ(d.Wait(), 2) << args.back();
    }
    // A socket in use by a running daemon is left alone; a stale one is replaced.
    const std::string dev = dir / "busy.sock";
    Daemon first({"--socket", dev});
    ASSERT_TRUE(first.WaitFor(dev));
    {
        Daemon second({"--socket", dev});
        EXPECT_EQ(second.Wait(), 2);
    }
    // The failed second start must not have removed or replaced the socket file, so a new
    // connection still has to reach the first daemon.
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
    // WaitFor returned at once, since the stale file already exists under that name. Readiness is
    // therefore found by connecting, up to 100 times with 10 ms in between.
    for (int i = 0; i < 100 && c < 0; ++i) {
        c = ConnectTo(dev, SOCK_SEQPACKET);
        if (c < 0) usleep(10000);
    }
    EXPECT_GE(c, 0) << "the stale socket was replaced";
    if (c >= 0) close(c);
    EXPECT_EQ(third.Terminate(), 0);
}

// --trace FILE in a shared sticky directory: another user's file there is never truncated, nor
// is another user's link there followed; this user's own file is replaced by the trace.
TEST(Daemon, TheTraceFileNeverTruncatesWhatIsNotThisUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
    TempDir dir;
    const std::string shared = dir / "shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask, so the open permissions and the sticky bit are set
    // explicitly.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string victim = dir / "victim";
    std::ofstream(victim) << "precious";
    const std::string foreign = shared + "/foreign.trace";
    std::ofstream(foreign) << "precious";
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    const std::string link = shared + "/link.trace";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    // lchown changes the link itself. A plain chown would follow it and give away the victim file
    // instead.
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    for (const std::string& trace : {foreign, link}) {
        SCOPED_TRACE(trace);
        const std::string dev = dir / "t.sock";
        Daemon d({"--socket", dev, "--trace", trace});
        ASSERT_TRUE(d.WaitFor(dev));
        // The refused trace does not keep the daemon from serving, as the wait for its socket
        // shows. It is reported at the end through exit code 1.
        EXPECT_EQ(d.Terminate(), 1) << "the trace was written";
        // Both files are checked after each run: following the link would damage the victim,
        // opening the foreign file would damage that one.
        for (const std::string& file : {victim, foreign}) {
            std::ifstream in(file);
            std::string content;
            in >> content;
            EXPECT_EQ(content, "precious") << file;
        }
    }
    // The counterpart in the same directory: a file of this user's own may be overwritten, so the
    // checks above do not pass merely because traces are never written there.
    const std::string own = shared + "/own.trace";
    std::ofstream(own) << "old";
    const std::string dev = dir / "t.sock";
    Daemon d({"--socket", dev, "--trace", own});
    ASSERT_TRUE(d.WaitFor(dev));
    EXPECT_EQ(d.Terminate(), 0);
    std::ifstream in(own);
    std::string content;
    in >> content;
    EXPECT_NE(content, "old");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Tells how this test was built and takes the daemon to be built the same way. The test that
// limits the address space is skipped when it is true.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The daemon's address space, in bytes (VmSize).
uint64_t AddressSpace(pid_t pid) {
    // Reads the status file word by word until the VmSize label and takes the number after it,
    // which is in kB. The result is 0 if the process or the line is gone, and the caller asserts
    // against that.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    uint64_t kb = 0;
    while (in >> key)
        if (key == "VmSize:" && in >> kb) return kb * 1024;
    return 0;
}

// A connection for which no thread can be created (its address space limited, as `ulimit -v`
// does) is refused with the reason: the daemon lives on, serves the connection it had, and a later
// one.
TEST(Daemon, AConnectionWithoutAThreadIsRefusedAndTheOthersServed) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs the address space it reserved";
    TempDir dir;
    const std::string dev = dir / "scanner.sock";
    Daemon d({"--socket", dev});
    ASSERT_TRUE(d.WaitFor(dev));
    const uint8_t write_echo[] = {0x00, 0x73, 0x00, 0x01, 0x5A};
    const uint8_t read_echo[] = {0x01, 0x73, 0x00, 0x01};
    // Connected and answered before the limit is set, so whatever the daemon needs for this
    // connection has already been allocated.
    int before = ConnectTo(dev, SOCK_SEQPACKET);
    ASSERT_GE(before, 0);
    ASSERT_EQ(send(before, write_echo, 5, 0), 5);
    ASSERT_EQ(send(before, read_echo, 4, 0), 4);
    ASSERT_EQ(Receive(before), "\x5A");
    // Room for small allocations, not for another thread's stack.
    const uint64_t used = AddressSpace(d.Pid());
    ASSERT_GT(used, 0u);
    // 2 MiB above the present use, which is less than the usual 8 MiB that Linux reserves for a
    // thread's stack. Only the soft limit is lowered: the hard one stays unlimited, so the limit
    // can be lifted again below without special rights.
    const rlimit tight{used + (2u << 20), RLIM_INFINITY};
    ASSERT_EQ(prlimit(d.Pid(), RLIMIT_AS, &tight, nullptr), 0);
    int refused = ConnectTo(dev, SOCK_SEQPACKET);
    ASSERT_GE(refused, 0);
    const std::string refusal = Receive(refused);
    EXPECT_EQ(refusal.size(), 65536u);
    // rfind with position 0 tests whether the text starts with this phrase. The rest of the 65536
    // bytes is not compared.
    EXPECT_EQ(refusal.rfind("ktscan-sim refused the connection: no thread can be created", 0), 0u)
        << refusal.substr(0, 100);
    EXPECT_EQ(Receive(refused), "") << "the refused connection is closed";
    close(refused);
    EXPECT_FALSE(d.Exited()) << "the daemon died";
    // Lifted before the later connection, which needs a thread of its own again.
    const rlimit free{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(d.Pid(), RLIMIT_AS, &free, nullptr), 0);
    ASSERT_EQ(send(before, read_echo, 4, 0), 4);
    EXPECT_EQ(Receive(before), "\x5A") << "the connection it had is not served";
    close(before);
    int after = ConnectTo(dev, SOCK_SEQPACKET);
    ASSERT_GE(after, 0);
    ASSERT_EQ(send(after, read_echo, 4, 0), 4);
    EXPECT_EQ(Receive(after), "\x5A") << "a later connection is not served";
    close(after);
    EXPECT_EQ(d.Terminate(), 0);
}

// Idle connections keep nobody out: more idle driver and control connections than the daemon
// once allowed, and a driver and a control command are still served; a flood of malformed
// messages gives a few log lines, not one per message.
TEST(Daemon, IdleConnectionsKeepNobodyOutAndAFloodIsLoggedBriefly) {
    TempDir dir;
    const std::string dev = dir / "scanner.sock", ctl = dir / "control.sock";
    const std::string log = dir / "daemon.log";
    Daemon d({"--socket", dev, "--control", ctl}, {}, log);
    ASSERT_TRUE(d.WaitFor(ctl));
    std::vector<int> idle;
    // Opens 24 connections of each kind, 48 in all, and sends nothing on them. They stay open
    // until the flood below has been handled.
    for (int i = 0; i < 24; ++i) {
        idle.push_back(ConnectTo(dev, SOCK_SEQPACKET));
        idle.push_back(ConnectTo(ctl, SOCK_STREAM));
        ASSERT_GE(idle[idle.size() - 2], 0);
        ASSERT_GE(idle.back(), 0);
    }
    const Ran help = RunSim({"control", ctl, "help"});
    EXPECT_EQ(help.status, 0) << help.out;
    int driver = ConnectTo(dev, SOCK_SEQPACKET);
    ASSERT_GE(driver, 0);
    const uint8_t write_echo[] = {0x00, 0x73, 0x00, 0x01, 0x5A};
    const uint8_t read_echo[] = {0x01, 0x73, 0x00, 0x01};
    ASSERT_EQ(send(driver, write_echo, 5, 0), 5);
    ASSERT_EQ(send(driver, read_echo, 4, 0), 4);
    EXPECT_EQ(Receive(driver), "\x5A") << "the driver is kept out";
    const uint8_t garbage[] = {0x09, 0x09};
    // The sends block when the socket's queue is full, so every one of the 5000 messages is
    // delivered and none is dropped on this side.
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(send(driver, garbage, 2, 0), 2);
    // Messages on one connection are handled in order, so the answer to this read shows that the
    // whole flood before it has been processed.
    ASSERT_EQ(send(driver, read_echo, 4, 0), 4);
    EXPECT_EQ(Receive(driver), "\x5A");  // every message handled
    close(driver);
    for (int fd : idle) close(fd);
    EXPECT_EQ(d.Terminate(), 0);
    std::ifstream in(log);
    // Counted after the daemon has ended, so its log is complete. At least one line must tell of
    // the flood, but far fewer than the 5000 messages sent.
    size_t lines = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("rejected a message") != std::string::npos) ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 20u) << "one log line per malformed message";
}

// Every place taken: a new driver gets one message saying why, longer than any answer can be
// (the chip never answers more than was asked), and then the end of the connection. A host idle
// between scans keeps its connection until every place is taken and it has been idle the
// longest beyond the daemon's time-out (10 s): then it is closed to make room, its next
// exchange failing so that its host connects again.
TEST(Daemon, AFullDaemonRefusesWithItsReasonAndMakesRoomByClosingTheIdlest) {
    TempDir dir;
    const std::string dev = dir / "scanner.sock";
    Daemon d({"--socket", dev});
    ASSERT_TRUE(d.WaitFor(dev));
    const uint8_t read_echo[] = {0x01, 0x73, 0x00, 0x01};
    // Each exchange answered before the next one is sent: the first connection is the idlest.
    auto exchange = [&](int fd) {
        // A connection closed by the daemon gives an empty string, whether the send already fails
        // or the answer stays away.
        return send(fd, read_echo, 4, MSG_NOSIGNAL) == 4 ? Receive(fd) : std::string();
    };
    std::vector<int> hosts;
    // Fills all 64 places. Waiting for each answer also makes sure the host has really been taken
    // in before the next one connects.
    for (int i = 0; i < 64; ++i) {
        hosts.push_back(ConnectTo(dev, SOCK_SEQPACKET));
        ASSERT_GE(hosts.back(), 0);
        ASSERT_EQ(exchange(hosts.back()), std::string(1, '\0')) << "host " << i;
    }
    int refused = ConnectTo(dev, SOCK_SEQPACKET);
    ASSERT_GE(refused, 0);
    const std::string refusal = exchange(refused);
    EXPECT_EQ(refusal.size(), 65536u) << "longer than the 1 byte asked for: never an answer";
    EXPECT_EQ(refusal.rfind("ktscan-sim refused the connection: 64 drivers are connected", 0), 0u)
        << refusal.substr(0, 100);
    EXPECT_EQ(Receive(refused, 5000), "") << "the connection ends after the refusal";
    close(refused);
    EXPECT_EQ(exchange(hosts[0]), std::string(1, '\0')) << "the hosts are served as before";
    // Goes through the hosts in order again, right after hosts[0], so that afterwards the idlest
    // are 0, 1, 2 and so on. The checks after the sleep depend on this order.
    for (size_t i = 1; i < hosts.size(); ++i) ASSERT_EQ(exchange(hosts[i]), std::string(1, '\0'));

    sleep(11);  // every host idle beyond the time-out: the longer, the surer
    int next = ConnectTo(dev, SOCK_SEQPACKET);
    ASSERT_GE(next, 0);
    EXPECT_EQ(exchange(next), std::string(1, '\0')) << "room made for the new host";
    EXPECT_EQ(exchange(hosts[0]), "") << "the host idle the longest was let go";
    // This exchange also makes hosts[1] the most recently active of the old hosts. hosts[2] is now
    // the idlest, which is why it is the one to go when hosts[0] returns.
    EXPECT_EQ(exchange(hosts[1]), std::string(1, '\0')) << "the others are kept";
    // The host let go connects again: served, in the place of the next idlest.
    close(hosts[0]);
    hosts[0] = ConnectTo(dev, SOCK_SEQPACKET);
    ASSERT_GE(hosts[0], 0);
    EXPECT_EQ(exchange(hosts[0]), std::string(1, '\0'));
    EXPECT_EQ(exchange(hosts[2]), "");
    for (int fd : hosts) close(fd);
    close(next);
    EXPECT_EQ(d.Terminate(), 0);
}

// Nothing a control client sends and no document file may hang the daemon or end it.
TEST(Daemon, ADocumentThatLiesOrBlocksIsRefusedAndTheDaemonGoesOn) {
    TempDir dir;
    const std::string dev = dir / "scanner.sock", ctl = dir / "control.sock";
    const std::string fifo = dir / "page.fifo", liar = dir / "liar.pgm";
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // 31 bytes whose header claims 20000 x 20000 16-bit samples.
    std::ofstream(liar) << std::string("P5 20000 20000 65535\n0123456789");
    // 10209 is one more than twice the glass width of 5104, so this is the narrowest page that
    // must be refused for its width.
    std::ofstream(dir / "big.pgm") << std::string("P5 10209 10 255\n");
    Daemon d({"--socket", dev, "--control", ctl});
    ASSERT_TRUE(d.WaitFor(ctl));
    int c = ConnectTo(ctl, SOCK_STREAM);
    ASSERT_GE(c, 0);
    // Each command is answered on the same connection, so one that blocked or ended the daemon
    // makes its own answer, and those after it, come back empty.
    const struct {
        std::string command, says;
    } cases[] = {
        {"load " + fifo, "is not a regular file"},
        {"load " + liar, "outside"},
        {"load " + (dir / "big.pgm"), "twice the glass"},
        {"load " + dir.operator/(""), "not a regular file"},
    };
    for (const auto& k : cases) {
        std::string answer = Control(c, k.command);
        EXPECT_EQ(answer.rfind("error: ", 0), 0u) << k.command << ": " << answer;
        EXPECT_NE(answer.find(k.says), std::string::npos) << k.command << ": " << answer;
    }
    // These dimensions are acceptable, so the check moves on to the contents: 2000 * 2000 samples
    // of 2 bytes are 8000000 bytes, while 10 follow the header.
    std::ofstream(liar) << std::string("P5 2000 2000 65535\n0123456789");
    std::string answer = Control(c, "load " + liar);
    EXPECT_NE(answer.find("needs 8000000 bytes, the file holds 10"), std::string::npos) << answer;
    // The count is still zero because no driver has sent anything yet. Control commands, even
    // refused ones, do not count as transactions.
    EXPECT_EQ(Control(c, "transactions"), "ok 0\n") << "still answering";
    int driver = ConnectTo(dev, SOCK_SEQPACKET);
    EXPECT_GE(driver, 0) << "still taking connections";
    if (driver >= 0) close(driver);
    close(c);
    EXPECT_EQ(d.Terminate(), 0);
}

TEST(Daemon, HelpDescribesEveryOptionAndControlCommand) {
    Ran r = RunSim({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* text : {"--socket PATH",
                             "--control PATH",
                             "--document FILE",
                             "--seed N",
                             "--help",
                             "control PATH COMMAND",
                             "$XDG_RUNTIME_DIR/ktscan/sim-N.sock",
                             "sim-N.ctl",
                             "/tmp/ktscan-UID/",
                             "press N",
                             "release N",
                             "power-cycle",
                             "load chart",
                             "fault disconnect",
                             "short-read",
                             "wrong-register",
                             "wrong-memory",
                             "dark-lamp",
                             "dead-pixels",
                             "clear-faults",
                             "override ADDR VALUE",
                             "clear-override",
                             "position",
                             "transactions"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    // The option is refused by the argument test above, so the help must not offer it.
    EXPECT_EQ(r.out.find("--speed"), std::string::npos);
}

TEST(Daemon, ControlClientPrintsTheAnswerAndExitsByIt) {
    TempDir dir;
    const std::string dev = dir / "scanner.sock", ctl = dir / "control.sock";
    Daemon d({"--socket", dev, "--control", ctl});
    ASSERT_TRUE(d.WaitFor(ctl));
    // The words after the socket path form one command, here "press 2 for 100". The client's exit
    // code follows the answer: 0 for ok, 1 for an error from the daemon, 2 when no daemon is
    // reached or no command is given.
    Ran ok = RunSim({"control", ctl, "press", "2", "for", "100"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "ok\n");
    Ran help = RunSim({"control", ctl, "help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("clear-override ADDR"), std::string::npos) << help.out;
    Ran bad = RunSim({"control", ctl, "press", "9"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "error: press needs a button 1..3\n");
    EXPECT_EQ(RunSim({"control", dir / "nothing.ctl", "help"}).status, 2);
    EXPECT_EQ(RunSim({"control", ctl}).status, 2);
    EXPECT_EQ(d.Terminate(), 0);
}

TEST(Daemon, WithoutASocketTakesTheFirstFreeDefaultSocketInAPrivateDirectory) {
    TempDir dir;
    const std::string runtime = dir / "run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    // Points the daemons at the scratch directory, so they neither meet nor disturb simulators
    // running under the user's real runtime directory.
    const std::string env = "XDG_RUNTIME_DIR=" + runtime;
    const std::string base = runtime + "/ktscan/sim-";
    Daemon first({}, {env});
    ASSERT_TRUE(first.WaitFor(base + "1.ctl"));
    struct stat st;
    ASSERT_EQ(stat((runtime + "/ktscan").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    Daemon second({}, {env});
    ASSERT_TRUE(second.WaitFor(base + "2.ctl")) << "sim-1 answers, so the next is taken";
    int c = ConnectTo(base + "2.sock", SOCK_SEQPACKET);
    EXPECT_GE(c, 0);
    if (c >= 0) close(c);
    EXPECT_EQ(first.Terminate(), 0);
    EXPECT_NE(stat((base + "1.sock").c_str(), &st), 0) << "its sockets removed";
    // The search starts from 1 each time, so the freed number is taken although sim-2 is still
    // running.
    Daemon third({}, {env});
    ASSERT_TRUE(third.WaitFor(base + "1.ctl")) << "sim-1 is free again";
    EXPECT_EQ(second.Terminate(), 0);
    EXPECT_EQ(third.Terminate(), 0);

    // A directory others may enter is refused, not used.
    const std::string open_runtime = dir / "open";
    ASSERT_EQ(mkdir(open_runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((open_runtime + "/ktscan").c_str(), 0755), 0);
    // Repeated because the umask may have reduced the mode given to mkdir. Under a umask of 077
    // the directory would be 0700, and the daemon would accept it.
    ASSERT_EQ(chmod((open_runtime + "/ktscan").c_str(), 0755), 0);
    Daemon refused({}, {"XDG_RUNTIME_DIR=" + open_runtime});
    EXPECT_EQ(refused.Wait(), 2);
    EXPECT_NE(stat((open_runtime + "/ktscan/sim-1.sock").c_str(), &st), 0);
}

}  // namespace
