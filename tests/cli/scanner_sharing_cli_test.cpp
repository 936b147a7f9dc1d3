// Two scanners at once through the command line: a scan of the embedded virtual scanner goes
// ahead while a scan of a ktscan-sim daemon is open, and a second scan of that daemon is
// refused as busy until the first one ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "run_tool.h"

namespace cli_test {
namespace {

const std::string kTool = KTSCAN_BIN;
const std::string kDaemon = KTSCAN_SIM_BIN;

// A small gray corner at 75 dpi: quick on a virtual scanner running on real time.
const std::vector<std::string> kSmallScan = {"--mode", "gray", "--resolution", "75",
                                             "-x",     "10",   "-y",           "10"};

std::vector<std::string> Args(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(ScannerSharing, TwoScannersScanTogetherOneScannerKeepsItsGuard) {
    const std::string dir = MakeTempDir("ktscan-sharing");
    ASSERT_FALSE(dir.empty());
    // A TMPDIR of its own: the calibrations made here are not left to the other cases.
    const std::string tmp = dir + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0) << tmp;
    const std::string socket = dir + "/scanner.sock";
    Child daemon(kDaemon, {"--socket", socket}, {});
    for (int i = 0; i < 100 && access(socket.c_str(), F_OK) != 0; ++i) usleep(50000);
    const RunOptions options{tmp, "", dir};

    // A scan of the daemon, held still in mid-scan with its scan open.
    Child first(kTool,
                {"scan", "-d", socket, "--mode", "gray", "--resolution", "150", "-y", "60", "-p",
                 "-o", "first.png"},
                options);
    ASSERT_TRUE(first.WaitForText("Scanning: 2%", 120)) << "the first scan did not get going";
    first.Signal(SIGSTOP);

    RunResult other =
        cli_test::Run(kTool, Args({"scan", "--simulate", "-o", "other.png"}, kSmallScan), options);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_TRUE(ReadPng(dir + "/other.png").error.empty());

    RunResult same =
        cli_test::Run(kTool, Args({"scan", "-d", socket, "-o", "same.png"}, kSmallScan), options);
    EXPECT_EQ(same.status, 1) << same.err;
    EXPECT_NE(same.err.find("ErrBusy"), std::string::npos) << same.err;
    EXPECT_NE(access((dir + "/same.png").c_str(), F_OK), 0);

    first.Signal(SIGCONT);
    RunResult r = first.Wait(180);
    EXPECT_EQ(r.status, 0) << r.err;
    Picture pic = ReadPng(dir + "/first.png");
    EXPECT_TRUE(pic.error.empty()) << pic.error;
    EXPECT_EQ(pic.height, 354u);  // 60 mm at 150 dpi

    // With the first scan closed, the daemon's scanner is free again.
    RunResult again =
        cli_test::Run(kTool, Args({"scan", "-d", socket, "-o", "again.png"}, kSmallScan), options);
    EXPECT_EQ(again.status, 0) << again.err;
    daemon.Signal(SIGTERM);
    daemon.Wait(30);
    cli_test::Run("/bin/rm", {"-rf", dir}, {});
}

}  // namespace
}  // namespace cli_test
