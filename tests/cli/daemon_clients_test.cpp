// Several ktscan processes on one ktscan-sim daemon, as on one scanner: a button watcher beside a
// scan, two scans started together, and a --document the embedded virtual scanner cannot use.
// Each scan is compared with the virtual scanner's ground truth.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "run_tool.h"
#include "truth_match.h"

namespace cli_test {
namespace {

const std::string kTool = KTSCAN_BIN;
const std::string kDaemon = KTSCAN_SIM_BIN;

// The scans below: 40 mm square at the glass origin, gray at 75 dpi.
constexpr int kSide = 40 * 600 * 10 / 254;  // 600-dpi pixels

// A scan read back from `path` against the ground truth; the daemon runs on real time.
void ExpectScanMatchesTruth(const std::string& path) {
    Picture pic = ReadPnm(path);
    ASSERT_TRUE(pic.error.empty()) << pic.error;
    ASSERT_EQ(pic.channels, 1);
    ExpectMatchesTruth(pic, Mode::Gray, {0, 0, kSide, kSide}, 75, Clock::Real);
}

class DaemonClients : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = MakeTempDir("ktscan-clients");
        ASSERT_FALSE(dir_.empty());
        tmp_ = KTSCAN_CLI_TMPDIR;  // the calibration cache shared with the other CLI cases
        out_ = dir_ + "/out";
        ASSERT_TRUE(mkdir(tmp_.c_str(), 0700) == 0 || errno == EEXIST) << tmp_;
        ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
        socket_ = dir_ + "/scanner.sock";
        control_ = dir_ + "/control.sock";
        daemon_ = std::make_unique<Child>(
            kDaemon, std::vector<std::string>{"--socket", socket_, "--control", control_},
            RunOptions{});
        for (int i = 0; i < 100 && access(control_.c_str(), F_OK) != 0; ++i) usleep(50000);
        ASSERT_EQ(access(control_.c_str(), F_OK), 0) << "the daemon did not start";
    }
    void TearDown() override {
        daemon_.reset();
        cli_test::Run("/bin/rm", {"-rf", dir_}, {});
    }
    RunOptions Options() const { return {tmp_, "", out_}; }
    // A small gray scan near home (a few seconds on real time) to `name`.
    std::vector<std::string> Scan(const std::string& name) const {
        const std::string mm = std::to_string(kSide * 25.4 / 600);
        return {"scan", "-d", socket_, "--mode", "gray", "--resolution", "75", "-l", "0", "-t",
                "0",    "-x", mm,      "-y",     mm,     "-o",           name};
    }
    std::string Control(const std::string& command) const {
        return cli_test::Run(kDaemon, {"control", control_, command}, {}).out;
    }
    // A scan made alone on the daemon matches the ground truth.
    void ExpectScanAloneWorks() {
        RunResult r = cli_test::Run(kTool, Scan("alone.pnm"), Options());
        EXPECT_EQ(r.status, 0) << r.err;
        ExpectScanMatchesTruth(out_ + "/alone.pnm");
        unlink((out_ + "/alone.pnm").c_str());
    }

    std::string dir_, tmp_, out_, socket_, control_;
    std::unique_ptr<Child> daemon_;
};

TEST_F(DaemonClients, AButtonWatcherBesideAScanOnOneDaemonBothWork) {
    const std::string presses = dir_ + "/presses.txt";
    Child watcher(kTool, {"buttons", "-d", socket_, "--count", "1"}, {tmp_, presses, out_});
    // The watcher is connected and polling before the scan starts.
    for (int i = 0; i < 100 && Control("transactions") == "ok 0\n"; ++i) usleep(50000);
    usleep(500000);
    RunResult scan = cli_test::Run(kTool, Scan("beside.pnm"), Options());
    ASSERT_EQ(scan.status, 0) << scan.err;
    ExpectScanMatchesTruth(out_ + "/beside.pnm");
    EXPECT_EQ(Control("press 2 for 3000"), "ok\n");
    RunResult w = watcher.Wait(60);
    EXPECT_EQ(w.status, 0) << w.err;
    std::ifstream in(presses);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "button 2") << w.err;
}

// Two scans started together on one scanner: the shared guard lets one scan at a time, so each
// either gives the exact image or is refused as busy, leaving no file; never a bare I/O error.
TEST_F(DaemonClients, TwoScansStartedTogetherAreGuardedNotBroken) {
    RunResult r[2];
    {
        Child first(kTool, Scan("first.pnm"), Options());
        Child second(kTool, Scan("second.pnm"), Options());
        r[0] = first.Wait(120);
        r[1] = second.Wait(120);
    }
    int succeeded = 0;
    const char* names[] = {"first.pnm", "second.pnm"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(r[i].err.find("ErrIo"), std::string::npos) << r[i].err;
        if (r[i].status == 0) {
            ++succeeded;
            ExpectScanMatchesTruth(out_ + "/" + names[i]);
        } else {
            EXPECT_EQ(r[i].status, 1) << r[i].err;
            EXPECT_NE(r[i].err.find("ErrBusy"), std::string::npos) << r[i].err;
            EXPECT_NE(access((out_ + "/" + names[i]).c_str(), F_OK), 0) << "a refused scan's file";
        }
    }
    EXPECT_GE(succeeded, 1);
    ExpectScanAloneWorks();  // and the scanner scans as before
}

// 64 hosts connected and idle: a scan is refused and says why in the daemon's words, with no
// file left. Once they have been idle beyond the daemon's time-out (10 s), a scan takes the
// place of the one idle the longest and matches the ground truth.
TEST_F(DaemonClients, IdleHostsFillingTheDaemonRefuseAScanWithTheReasonThenMakeRoom) {
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_.c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
        idle.push_back(fd);
    }
    RunResult r = cli_test::Run(kTool, Scan("refused.pnm"), Options());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ktscan: ktscan-sim refused the connection: 64 drivers are connected"),
              std::string::npos)
        << r.err;
    EXPECT_NE(access((out_ + "/refused.pnm").c_str(), F_OK), 0) << "a refused scan's file";
    sleep(11);  // every host idle beyond the time-out: the longer, the surer
    ExpectScanAloneWorks();
    for (int fd : idle) close(fd);
}

// A scan killed (SIGKILL: nothing of it runs to clean up) while a button
// watcher stays attached: the dead process holds the scanner for nobody. Each kill comes at a
// point the test sees the process reach, never after a guessed time; then `status` and a whole
// scan from a third process work, and the watcher still reports a press.
TEST_F(DaemonClients, AClientKilledBesideAButtonWatcherLeavesTheScannerToTheOthers) {
    // A cache of its own: a calibration killed half-way must not reach the other cases.
    const std::string own_tmp = dir_ + "/tmp";
    ASSERT_EQ(mkdir(own_tmp.c_str(), 0700), 0);
    const RunOptions options{own_tmp, "", out_};
    const std::string presses = dir_ + "/presses.txt";
    Child watcher(kTool, {"buttons", "-d", socket_}, {own_tmp, presses, out_});
    auto transactions = [this] {
        const std::string answer = Control("transactions");  // "ok N"
        return answer.size() > 3 ? std::stoull(answer.substr(3)) : 0ull;
    };
    // Attached and polling before anything is killed beside it.
    for (int i = 0; i < 600 && transactions() == 0; ++i) usleep(50000);
    ASSERT_GT(transactions(), 0u) << "the watcher did not start";
    auto lines_of = [](const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };

    std::vector<std::string> scan = Scan("killed.pnm");
    scan.push_back("-p");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* reached;       // text the process prints once it holds the scanner
        uint64_t transactions_on;  // and this many more transactions answered since
    };
    const Case cases[] = {
        // Killed inside DoCalibration, past its light search and into its cache records:
        // the next scan must not trust the half-changed calibration values it left.
        {"calibration killed while it moves and captures",
         {"calibrate", "-d", socket_},
         "Calibrating",
         12000},
        {"scan killed with its scan open, before the first line", scan, "Scanning: 0%", 0},
        {"scan killed half-way through the image", scan, "Scanning: 50%", 0},
    };
    size_t reported = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Child victim(kTool, c.args, options);
            ASSERT_TRUE(victim.WaitForText(c.reached, 240)) << "it never got there";
            const uint64_t from = transactions();
            for (int i = 0; i < 2400 && transactions() < from + c.transactions_on; ++i)
                usleep(50000);
            ASSERT_GE(transactions(), from + c.transactions_on);
            victim.Signal(SIGKILL);
            EXPECT_EQ(victim.Wait(60).status, 128 + SIGKILL);
        }
        unlink((out_ + "/killed.pnm").c_str());  // cannot be there: written beside and renamed
        RunResult status = cli_test::Run(kTool, {"status", "-d", socket_}, options);
        EXPECT_EQ(status.status, 0) << status.out << status.err;
        EXPECT_EQ(status.out.find("ErrBusy"), std::string::npos) << status.out;
        RunResult whole = cli_test::Run(kTool, Scan("after.pnm"), options);
        ASSERT_EQ(whole.status, 0) << whole.err;
        ExpectScanMatchesTruth(out_ + "/after.pnm");
        unlink((out_ + "/after.pnm").c_str());
        // The watcher reports a press held until it has: no time decides whether it sees it.
        EXPECT_EQ(lines_of(presses).size(), reported) << "a press nobody made";
        EXPECT_EQ(Control("press 2"), "ok\n");
        for (int i = 0; i < 2400 && lines_of(presses).size() == reported; ++i) usleep(50000);
        EXPECT_EQ(Control("release 2"), "ok\n");
        const std::vector<std::string> lines = lines_of(presses);
        ASSERT_GT(lines.size(), reported) << "the watcher stopped reporting presses";
        EXPECT_EQ(lines.back(), "button 2");
        reported = lines.size();
    }
    watcher.Signal(SIGINT);
    RunResult w = watcher.Wait(60);
    EXPECT_EQ(w.status, 130) << w.err;  // stopped by Ctrl-C, as every command says
}

TEST_F(DaemonClients, ADocumentTheVirtualScannerCannotUseFailsCleanlyWithNoDirectoryLeft) {
    const std::string own_tmp = dir_ + "/tmp";
    ASSERT_EQ(mkdir(own_tmp.c_str(), 0700), 0);
    const std::string fifo = dir_ + "/page.fifo", liar = dir_ + "/liar.pgm";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(liar) << std::string("P5 2000 2000 65535\n0123456789");
    for (const std::string& doc : {fifo, liar}) {
        SCOPED_TRACE(doc);
        RunResult r =
            cli_test::Run(kTool, {"scan", "--simulate", "--document", doc, "-o", "page.png"},
                          {own_tmp, "", out_});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("--document " + doc), std::string::npos) << r.err;
        EXPECT_TRUE(ListDir(own_tmp).empty()) << "left behind: " << ListDir(own_tmp).front();
        EXPECT_TRUE(ListDir(out_).empty());
    }
}

}  // namespace
}  // namespace cli_test
