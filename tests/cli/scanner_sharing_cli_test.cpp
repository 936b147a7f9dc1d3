// Two scanners at once through the command line: a scan of the embedded virtual scanner goes
// ahead while a scan of a ktscan-sim daemon is open, and a second scan of that daemon is
// refused as busy until the first one ends. And where the calibration cache lives for a user
// without TMPDIR, and a cache path that cannot be used stopping no scan.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// The tool with TMPDIR and XDG_CACHE_HOME unset (or set as `env` says) and `home` as HOME.
RunResult AsUser(const std::string& home, std::vector<std::string> env,
                 const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> all = {"-u", "TMPDIR", "-u", "XDG_CACHE_HOME", "HOME=" + home};
    all.insert(all.end(), env.begin(), env.end());
    all.push_back(kTool);
    all.insert(all.end(), args.begin(), args.end());
    return cli_test::Run("/usr/bin/env", all, {"", "", cwd});
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Two scanners have a calibration cache each, and status says whose cache it reports: the first
// scanner keeps today's file, the second gets one of its own, and each stays with its scanner.
TEST(CacheLocation, StatusNamesEachScannersOwnCache) {
    const std::string dir = MakeTempDir("ktscan-two-caches");
    ASSERT_FALSE(dir.empty());
    const std::string home = dir + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    const std::string a = dir + "/a.sock", b = dir + "/b.sock";
    Child daemon_a(kDaemon, {"--socket", a}, {});
    Child daemon_b(kDaemon, {"--socket", b}, {});
    for (int i = 0; i < 100 && (access(a.c_str(), F_OK) != 0 || access(b.c_str(), F_OK) != 0); ++i)
        usleep(50000);
    const std::string caches = home + "/.cache/ktscan/";
    auto cache_line = [&](const std::string& socket) {
        RunResult r = AsUser(home, {}, {"status", "-d", socket}, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        const size_t at = r.out.find("Cache file:         ");
        return at == std::string::npos ? std::string()
                                       : r.out.substr(at, r.out.find('\n', at) - at);
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string line_a = cache_line(a), line_b = cache_line(b);
        EXPECT_EQ(line_a, "Cache file:         " + caches + "R415VA.shd (not present) for " + a);
        EXPECT_EQ(line_b.rfind("Cache file:         " + caches + "R415VA-", 0), 0u) << line_b;
        EXPECT_NE(line_b.find(".shd (not present) for " + b), std::string::npos) << line_b;
    }
    cli_test::Run("/bin/rm", {"-rf", dir}, {});
}

TEST(CacheLocation, PerUserDirectoryAndAnUnusablePathStopsNoScan) {
    const std::string dir = MakeTempDir("ktscan-cache");
    ASSERT_FALSE(dir.empty());
    const std::string home = dir + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    const std::string socket = dir + "/scanner.sock";
    Child daemon(kDaemon, {"--socket", socket}, {});
    for (int i = 0; i < 100 && access(socket.c_str(), F_OK) != 0; ++i) usleep(50000);

    // A calibration lands in ~/.cache/ktscan, made private, and status finds it complete there.
    const std::string cache = home + "/.cache/ktscan/R415VA.shd";
    RunResult calibrated = AsUser(home, {}, {"calibrate", "-d", socket}, dir);
    ASSERT_EQ(calibrated.status, 0) << calibrated.err;
    EXPECT_NE(calibrated.err.find("cache file " + cache), std::string::npos) << calibrated.err;
    for (const std::string& d : {home + "/.cache", home + "/.cache/ktscan"}) {
        struct stat st {};
        ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    struct stat st {};
    ASSERT_EQ(lstat(cache.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    RunResult status = AsUser(home, {}, {"status", "-d", socket}, dir);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("Calibration:        0 (complete"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Cache file:         " + cache + " ("), std::string::npos)
        << status.out;

    // A directory planted at the cache path, and a cache directory that cannot be made: the
    // scan goes ahead and the tool says once, naming the path, why the cache is not used.
    ASSERT_EQ(unlink(cache.c_str()), 0);
    ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
    const std::string blocker = dir + "/a-file";
    {
        FILE* f = std::fopen(blocker.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string path, reason;
    };
    const Case cases[] = {
        {"a directory at the path", {}, cache, "it is a directory"},
        {"no directory can be made",
         {"XDG_CACHE_HOME=" + blocker + "/cache"},
         blocker + "/cache/ktscan/R415VA.shd",
         "the directory " + blocker + "/cache/ktscan cannot be reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the driver's trace of its calls and of a failed transfer, so a failure says
        // where and why.
        std::vector<std::string> env = c.env;
        env.push_back("KTSCAN_DEBUG=1");
        RunResult r =
            AsUser(home, env, Args({"scan", "-d", socket, "-o", "page.png"}, kSmallScan), dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadPng(dir + "/page.png").error.empty());
        const std::string said = "the calibration cache " + c.path + " is not used: " + c.reason;
        EXPECT_EQ(Count(r.err, said), 1u) << r.err;
        unlink((dir + "/page.png").c_str());
    }
    struct stat planted {};
    EXPECT_EQ(lstat(cache.c_str(), &planted), 0);
    EXPECT_TRUE(S_ISDIR(planted.st_mode));
    // The daemon served every client to the end.
    daemon.Signal(SIGTERM);
    RunResult served = daemon.Wait(30);
    EXPECT_EQ(served.status, 0) << served.err;
    cli_test::Run("/bin/rm", {"-rf", dir}, {});
}

}  // namespace
}  // namespace cli_test
