// Every file operation on the calibration cache failing in turn over a whole scan (open, create,
// read, write, size, delete), with the cache missing (the scan calibrates and stores) and with
// it present (the scan loads): StartScan either succeeds (an open or create that fails leaves
// the calibration in memory) or fails with ErrFile; the scan is closed, nothing is left
// allocated, no call hangs, the image of a successful scan is exact, and the next scan works.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "calibration_run/calibration_list.h"
#include "initialized_scanner.h"
#include "ktscan/ktscan.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "scan_record.h"
#include "shading/shading_state.h"
#include "state/shared_state.h"

namespace kt {
namespace {

class CacheFileSweep : public test::InitializedScannerTest {
  protected:
    // A small 300-dpi gray scan; the image, or empty when StartScan failed.
    std::vector<uint8_t> Scan(Result& start_result) {
        ScanParameter p = test::ScanRecord({.mode = 2,
                                            .xres = 300,
                                            .yres = 300,
                                            .left = 600,
                                            .top = 600,
                                            .width = 300,
                                            .height = 30});
        EXPECT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
        DataStatus ds{};
        EXPECT_EQ(GetDataStatus(&ds), 1);
        start_result = Ok;
        if (StartScan() != 1) {
            start_result = Process().LastError.exchange(0);
            return {};
        }
        std::vector<uint8_t> image(ds.TotalBytes);
        EXPECT_EQ(ReadScan(0, image.data(), ds.TotalBytes), 1) << Process().LastError.load();
        EXPECT_EQ(StopScan(), 1);
        return image;
    }
};

TEST_F(CacheFileSweep, EveryFileOperationFailsInTurn) {
    Result r = Ok;
    const std::vector<uint8_t> truth = Scan(r);
    ASSERT_EQ(r, Ok);
    for (bool cached : {false, true}) {
        uint64_t n = 1;
        for (;; ++n) {
            SCOPED_TRACE((cached ? "cache present, operation " : "cache missing, operation ") +
                         std::to_string(n));
            if (!cached) unlink(path_.c_str());
            const int64_t live = platform::LiveAllocations();
            const uint64_t before = platform::FileOperationCount();
            platform::FailFileOperationAfter(n);
            const std::vector<uint8_t> image = Scan(r);
            platform::FailFileOperationAfter(0);
            const bool hit = platform::FileOperationCount() - before >= n;
            EXPECT_TRUE(r == Ok || r == ErrFile) << r;
            if (r == Ok) {
                EXPECT_EQ(image, truth);
            }
            EXPECT_FALSE(Process().ScanOwner);
            EXPECT_EQ(Shared().ScanOpenCount.load(), 0);
            EXPECT_EQ(Shared().BusyCount.load(), 0);
            EXPECT_FALSE(Shading().CacheFile.IsOpen());
            EXPECT_EQ(platform::LiveAllocations(), live) << "buffers or tables left";
            // Recovery: the next scan is exact.
            EXPECT_EQ(Scan(r), truth);
            EXPECT_EQ(r, Ok);
            if (!hit) break;  // the whole scan ran without reaching operation n
            ASSERT_LT(n, 200u) << "the sweep does not end";
        }
        // Opening, reading the header and the record walk at least; storing a record too.
        EXPECT_GE(n, cached ? 4u : 6u) << "operations of one scan";
        std::printf("cache %s: %llu file operations\n", cached ? "present" : "missing",
                    static_cast<unsigned long long>(n - 1));
    }
}

// The same for DoCalibration, which rebuilds the file record by record: it succeeds or fails
// with ErrFile, the guard is free, the file closed, nothing left allocated, and the scan after it
// gives the exact image (no half-written or stale record is ever loaded). Every row of the
// calibration list does the same operations on its record, so the operations of the first row
// (with the delete before it) and of the last (with the end of the file) are failed in turn.
TEST_F(CacheFileSweep, EveryFileOperationOfACalibrationFailsInTurn) {
    Result r = Ok;
    const std::vector<uint8_t> truth = Scan(r);
    ASSERT_EQ(r, Ok);
    const uint64_t counted = platform::FileOperationCount();
    ASSERT_EQ(DoCalibration(0, 0, 0), 1) << Process().LastError.load();
    const uint64_t total = platform::FileOperationCount() - counted;
    const uint64_t row = (total + CalibrationList.size() - 1) / CalibrationList.size();
    ASSERT_GT(total, 2 * row);
    std::vector<uint64_t> failing;
    for (uint64_t n = 1; n <= row + 1; ++n) failing.push_back(n);
    for (uint64_t n = total - row; n <= total; ++n) failing.push_back(n);
    for (uint64_t n : failing) {
        SCOPED_TRACE("operation " + std::to_string(n) + " of " + std::to_string(total));
        const int64_t live = platform::LiveAllocations();
        platform::FailFileOperationAfter(n);
        const int32_t done = DoCalibration(0, 0, 0);
        platform::FailFileOperationAfter(0);
        const Result result = Process().LastError.exchange(0);
        EXPECT_EQ(result, done == 1 ? Ok : ErrFile);
        EXPECT_EQ(Shared().BusyCount.load(), 0);
        EXPECT_FALSE(Shading().CacheFile.IsOpen());
        EXPECT_EQ(platform::LiveAllocations(), live) << "buffers or tables left";
        EXPECT_EQ(Scan(r), truth);
        EXPECT_EQ(r, Ok);
    }
}

}  // namespace
}  // namespace kt
