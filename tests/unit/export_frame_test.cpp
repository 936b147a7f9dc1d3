// The export frame: entry point, last-error reporting, device opening and bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "platform/temp_dir.h"
#include "state/shared_state.h"

namespace kt {
namespace {

// Calls the exported functions as a host would and checks return values, the last-error code and
// the directory chosen for temporary files. A failing export returns 0 and leaves a code in
// process-wide state, which a later status call hands out and clears, so the order of calls
// matters within each test. The fixture resets the driver state before each of its tests. The
// TempDirectory tests do without the fixture and instead change environment variables, putting
// TMPDIR back at the end because the whole process shares it.
class ExportFrame : public ::testing::Test {
  protected:
    void SetUp() override { test::ResetDriverState(); }
};

TEST_F(ExportFrame, EntryPointReasons) {
    int dummy = 0;
    for (uint32_t reason : {0u, 1u, 2u, 3u}) EXPECT_EQ(DllMain(nullptr, reason, nullptr), 0);
    EXPECT_EQ(DllMain(&dummy, 2, nullptr), 1);
    EXPECT_EQ(DllMain(&dummy, 3, nullptr), 1);
    // The count is compared with this starting value, not with a fixed number, as the process may
    // already be attached. Reason 1 adds one and reason 0 takes it away again, so the test leaves
    // the count as it found it.
    int32_t attached = Shared().AttachCount.load();
    EXPECT_EQ(DllMain(&dummy, 1, nullptr), 1);  // attaching again in this process
    EXPECT_EQ(Shared().AttachCount.load(), attached + 1);
    EXPECT_EQ(DllMain(&dummy, 0, nullptr), 1);
    EXPECT_EQ(Shared().AttachCount.load(), attached);
}

TEST_F(ExportFrame, TrivialExportsSucceed) {
    EXPECT_EQ(InitializeDriver(), 1);
    EXPECT_EQ(_InitializeDriver(), 1);
    EXPECT_EQ(ChooseScanner(), 1);
    EXPECT_EQ(_ChooseScanner(7), 1);
}

TEST_F(ExportFrame, LastErrorIsReportedOnceAndSurvivesSuccess) {
    EXPECT_EQ(FindScannerEx("/nonexistent/ktscan-device"), 0);
    EXPECT_EQ(InitializeDriver(), 1);  // a success leaves the code in place
    // Starts at a value that is neither ErrNoDevice's expected result nor 0, so the check below
    // depends on the call storing something.
    uint8_t status = 0xEE;
    EXPECT_EQ(GetScannerStatus(&status), 1);
    EXPECT_EQ(status, ErrNoDevice);
    // The first read cleared the code, so this one gets 0. The underscored export reads the same
    // stored code as the plain one.
    EXPECT_EQ(_GetScannerStatus(&status), 1);
    EXPECT_EQ(status, 0);
}

TEST_F(ExportFrame, StatusExReportsTheWholeCode) {
    Process().LastError = 0x1FC;  // a code wider than a byte
    uint8_t a = 9, b = 9, c = 9;
    uint32_t code = 0;
    EXPECT_EQ(GetScannerStatusEx(&a, &b, &c, &code), 1);
    // The OR is 0 only if all three bytes are 0; they start at 9, so each of them must have been
    // written.
    EXPECT_EQ(a | b | c, 0);
    EXPECT_EQ(code, 0x1FCu);
    EXPECT_EQ(_GetScannerStatusEx(&a, &b, &c, &code), 1);
    EXPECT_EQ(code, 0u);
    // Set again because the reads above cleared it. 0x1FC needs nine bits, and the one-byte status
    // keeps the low eight, 0xFC.
    Process().LastError = 0x1FC;
    uint8_t low = 0;
    GetScannerStatus(&low);
    EXPECT_EQ(low, 0xFC);
}

TEST_F(ExportFrame, PathsThatAreNotADeviceAreRefused) {
    std::string file = test::TempPath("plain-file");
    std::ofstream(file) << "not a scanner";
    std::string dir = test::TempPath("dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string long_path = "/tmp/" + std::string(200, 'x');  // longer than a socket address
    for (const std::string& p : {file, dir, std::string(""), long_path}) {
        EXPECT_EQ(FindScannerEx(p.c_str()), 0) << p;
        uint8_t status = 0;
        GetScannerStatus(&status);
        EXPECT_EQ(status, ErrNoDevice) << p;
        // The status read above has already consumed ErrNoDevice, so the ErrIo seen next can only
        // come from this call.
        EXPECT_EQ(TerminateDriver(), 0);  // and nothing reaches a descriptor afterwards
        GetScannerStatus(&status);
        EXPECT_EQ(status, ErrIo);
    }
    unlink(file.c_str());
    rmdir(dir.c_str());
}

TEST_F(ExportFrame, TerminateDriverWithoutDeviceFails) {
    EXPECT_EQ(_TerminateDriver(), 0);
    uint32_t code = 0;
    uint8_t a, b, c;
    GetScannerStatusEx(&a, &b, &c, &code);
    EXPECT_EQ(code, static_cast<uint32_t>(ErrIo));
}

// Without TMPDIR the cache directory is the user's own, made private when it is missing.
TEST(TempDirectory, PerUserWithoutTmpdir) {
    struct Env {
        const char* name;
        std::string value;
    };
    const std::string root = test::TempPath("home");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::vector<Env> env;  // an empty value unsets the variable
        std::string expected;
        std::vector<std::string> created;  // made with mode 0700
    };
    // Every case uses its own directories below root (xdg, h2, h3), so one made by an earlier case
    // cannot satisfy the check of a later one.
    const Case cases[] = {
        {"XDG_CACHE_HOME",
         {{"XDG_CACHE_HOME", root + "/xdg"}, {"HOME", root + "/h1"}},
         root + "/xdg/ktscan/",
         {root + "/xdg", root + "/xdg/ktscan"}},
        {"HOME",
         {{"XDG_CACHE_HOME", ""}, {"HOME", root + "/h2"}},
         root + "/h2/.cache/ktscan/",
         {root + "/h2/.cache", root + "/h2/.cache/ktscan"}},
        {"relative XDG_CACHE_HOME is ignored",
         {{"XDG_CACHE_HOME", "xdg"}, {"HOME", root + "/h3"}},
         root + "/h3/.cache/ktscan/",
         {root + "/h3/.cache/ktscan"}},
    };
    const char* saved_tmpdir = std::getenv("TMPDIR");
    // Copied because changing the environment may invalidate the pointer from getenv. After this,
    // saved_tmpdir serves only to tell whether the variable was set.
    const std::string keep_tmpdir = saved_tmpdir ? saved_tmpdir : "";
    unsetenv("TMPDIR");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Env& e : c.env) {
            if (e.value.empty())
                unsetenv(e.name);
            else
                setenv(e.name, e.value.c_str(), 1);
            // The home directory itself must exist beforehand, with ordinary permissions. The XDG
            // directory is deliberately not made here, since its creation with mode 0700 is part
            // of what is checked.
            if (std::strcmp(e.name, "HOME") == 0) mkdir(e.value.c_str(), 0755);
        }
        char buf[260];
        // The returned length counts the trailing slash but not the terminator, which matches the
        // size of the expected string.
        EXPECT_EQ(platform::TempDirectory(buf, sizeof buf), c.expected.size());
        EXPECT_EQ(std::string(buf), c.expected);
        for (const std::string& dir : c.created) {
            struct stat st {};
            ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
        }
    }
    if (saved_tmpdir) setenv("TMPDIR", keep_tmpdir.c_str(), 1);
    [[maybe_unused]] int removed = std::system(("rm -rf " + root).c_str());
}

TEST(TempDirectory, FromTheEnvironmentWithTrailingSlashAndBounded) {
    const char* saved = std::getenv("TMPDIR");
    std::string keep = saved ? saved : "";
    char buf[64];
    setenv("TMPDIR", "/var/tmp", 1);
    // "/var/tmp" has 8 characters and the added slash makes 9.
    EXPECT_EQ(platform::TempDirectory(buf, sizeof buf), 9u);
    EXPECT_STREQ(buf, "/var/tmp/");
    // 101 characters cannot fit the 64-byte buffer, so the call must return 0.
    std::string too_long = "/" + std::string(100, 'd');
    setenv("TMPDIR", too_long.c_str(), 1);
    std::memset(buf, 0x5A, sizeof buf);
    EXPECT_EQ(platform::TempDirectory(buf, sizeof buf), 0u);
    for (char ch : buf) EXPECT_EQ(ch, 0x5A);  // nothing written
    setenv("TMPDIR", "/tmp", 1);              // "/tmp/" and its terminator need exactly 6 bytes
    EXPECT_EQ(platform::TempDirectory(buf, 6), 5u);
    EXPECT_EQ(platform::TempDirectory(buf, 5), 0u);
    // A variable that was unset must be unset again, since an empty TMPDIR is a different state
    // from a missing one.
    if (saved)
        setenv("TMPDIR", keep.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

}  // namespace
}  // namespace kt
