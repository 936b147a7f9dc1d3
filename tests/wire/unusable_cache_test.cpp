// A cache path that cannot be used (a directory planted there, a missing directory) stops no
// scan: StartScan calibrates for this scan in memory, the image is the one a cached calibration
// gives, the next scan calibrates again, and the entry at the path is left as it was. A cache
// directory whose file name would not fit the driver's path stops no scan either.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "driver_env.h"
#include "initialized_scanner.h"
#include "ktscan/ktscan.h"
#include "link/register_map.h"
#include "scan_record.h"
#include "state/shared_state.h"

namespace kt {
namespace {

class UnusableCacheTest : public test::InitializedScannerTest {
  protected:
    // A small 300-dpi gray scan: the image and the calibration captures StartScan made.
    std::vector<uint8_t> Scan(size_t& captures) {
        ScanParameter p = test::ScanRecord({.mode = 2,
                                            .xres = 300,
                                            .yres = 300,
                                            .left = 600,
                                            .top = 600,
                                            .width = 600,
                                            .height = 60});
        EXPECT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
        DataStatus ds{};
        EXPECT_EQ(GetDataStatus(&ds), 1);
        const uint64_t start = Sim().TransactionCount();
        EXPECT_EQ(StartScan(), 1) << Process().LastError.load();
        captures = 0;
        for (uint8_t v : Trace().Since(start).WritesTo(reg::Command)) captures += v == cmd::Capture;
        std::vector<uint8_t> image(ds.TotalBytes);
        EXPECT_EQ(ReadScan(0, image.data(), ds.TotalBytes), 1) << Process().LastError.load();
        EXPECT_EQ(StopScan(), 1);
        return image;
    }
};

TEST_F(UnusableCacheTest, ScansWithTheCalibrationKeptInMemory) {
    size_t captures = 0;
    Scan(captures);  // calibrates into the test's own cache file
    const std::vector<uint8_t> cached = Scan(captures);
    ASSERT_EQ(captures, 1u) << "a cached calibration: only the scan's own capture";

    const std::string planted = test::TempPath("planted");
    ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"a directory at the path", planted},
        {"a missing directory", test::TempPath("missing") + "/R415VA.shd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat before {};
        const bool existed = lstat(c.path.c_str(), &before) == 0;
        UseCachePath(c.path);
        for (int scan = 0; scan < 2; ++scan) {
            EXPECT_EQ(Scan(captures), cached);
            EXPECT_GT(captures, 1u) << "scan " << scan << " calibrated";
        }
        struct stat after {};
        ASSERT_EQ(lstat(c.path.c_str(), &after) == 0, existed);
        if (existed) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_TRUE(S_ISDIR(after.st_mode));
        }
    }
    UseCachePath(path_);
    rmdir(planted.c_str());
}

// TMPDIR names an existing directory, so long that the cache file's name in it is longer than
// the driver keeps: InitializeScanner still brings the scanner up, scans calibrate in memory,
// and no file is made anywhere else (say under a cut-off name).
TEST_F(UnusableCacheTest, ATooLongCacheDirectoryStopsNoScan) {
    size_t captures = 0;
    Scan(captures);
    const std::vector<uint8_t> cached = Scan(captures);
    ASSERT_EQ(captures, 1u);

    std::string dir = test::TempPath("long");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    std::vector<std::string> made = {dir};
    while (dir.size() < 300) {
        dir += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
        made.push_back(dir);
    }
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    setenv("TMPDIR", dir.c_str(), 1);
    EXPECT_EQ(InitializeScanner(), 1) << Process().LastError.load();
    for (int scan = 0; scan < 2; ++scan) {
        EXPECT_EQ(Scan(captures), cached);
        EXPECT_GT(captures, 1u) << "scan " << scan << " calibrated";
    }
    if (old != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    for (auto d = made.rbegin(); d != made.rend(); ++d)
        EXPECT_EQ(rmdir(d->c_str()), 0) << "something was left in " << *d;
    UseCachePath(path_);
}

}  // namespace
}  // namespace kt
