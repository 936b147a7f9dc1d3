// A host program that leaves with a scan running (returns from main, calls exit, reads every
// line but never stops, or unloads the library) ends normally, and the driver ends the scan on
// the way out: the carriage comes home, and after a dlclose the guard is free for the next
// load in the same process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "run_tool.h"

namespace cli_test {
namespace {

class ExitingHost : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        dir_ = MakeTempDir("ktscan-exiting-host");
        ASSERT_FALSE(dir_.empty());
        tmp_ = KTSCAN_CLI_TMPDIR;  // the calibration cache shared with the other CLI cases
        ASSERT_TRUE(mkdir(tmp_.c_str(), 0700) == 0 || errno == EEXIST) << tmp_;
        socket_ = dir_ + "/scanner.sock";
        control_ = dir_ + "/control.sock";
        daemon_ = std::make_unique<Child>(
            KTSCAN_SIM_BIN, std::vector<std::string>{"--socket", socket_, "--control", control_},
            RunOptions{});
        for (int i = 0; i < 100 && access(control_.c_str(), F_OK) != 0; ++i) usleep(50000);
        ASSERT_EQ(access(control_.c_str(), F_OK), 0) << "the daemon did not start";
    }
    void TearDown() override {
        daemon_.reset();
        cli_test::Run("/bin/rm", {"-rf", dir_}, {});
    }
    // The carriage position the daemon reports, -1 when it does not answer.
    long Position() const {
        std::string out = cli_test::Run(KTSCAN_SIM_BIN, {"control", control_, "position"}, {}).out;
        if (out.rfind("ok ", 0) != 0) return -1;
        return std::stol(out.substr(3));
    }

    std::string dir_, tmp_, socket_, control_;
    std::unique_ptr<Child> daemon_;
};

TEST_P(ExitingHost, EndsNormallyAndTheCarriageComesHome) {
    RunResult r =
        cli_test::Run(EXITING_HOST_BIN, {KTSCAN_LIBRARY, socket_, GetParam()}, {tmp_, "", ""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "started\n" + std::string(GetParam() == std::string("dlclose") ? "started\n" : ""));
    // Sent home without waiting for it: it arrives within a few seconds of real time.
    long position = -1;
    for (int i = 0; i < 100 && (position = Position()) != 0; ++i) usleep(100000);
    EXPECT_EQ(position, 0) << "the carriage was left down the glass";
}

INSTANTIATE_TEST_SUITE_P(Ways, ExitingHost,
                         ::testing::Values("return", "exit", "all-read", "dlclose"),
                         [](const auto& info) {
                             std::string n = info.param;
                             std::erase(n, '-');
                             return n;
                         });

}  // namespace
}  // namespace cli_test
