// Allocation failure at every allocation of a whole scan (cold InitializeScanner, SetScanParameter,
// StartScan with a calibration on a cache miss, ReadScan of the whole image, StopScan): the step
// that meets the failure reports ErrNoMemory, nothing is left allocated once the scan is closed,
// the guard and the scan are free, and the next whole scan gives the image of a scan that never
// failed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "base/result.h"
#include "whole_scan_rig.h"

namespace kt {
namespace {

using test::ScanRig;
using test::ScanRun;
using test::Step;

TEST(AllocationSweep, EveryAllocationOfAWholeScanFailsCleanly) {
    // The clean run: its allocations and image.
    ScanRun clean;
    {
        ScanRig rig;
        ASSERT_TRUE(rig.Opened());
        int64_t live = platform::LiveAllocations();
        clean = rig.WholeScan();
        ASSERT_TRUE(clean.ok) << test::StepName(Step(clean.failed)) << " " << clean.code;
        EXPECT_EQ(platform::LiveAllocations(), live);
    }
    const uint64_t total = clean.end_alloc - clean.first_alloc[0];
    ASSERT_GT(total, 0u);
    ASSERT_FALSE(clean.image.empty());
    // Every step that allocates is in the sweep.
    for (Step s : {Step::Initialize, Step::Start})
        EXPECT_GT(clean.first_alloc[int(s) + 1] - clean.first_alloc[int(s)], 0u)
            << test::StepName(s);
    // The step that makes allocation n (counted from 1 at InitializeScanner's first).
    auto step_of = [&](uint64_t n) {
        uint64_t at = clean.first_alloc[0] + n - 1;
        int s = 0;
        while (s + 1 < test::kSteps && clean.first_alloc[s + 1] <= at) ++s;
        return s;
    };

    int failures_seen = 0;
    std::string coped;  // the allocations whose failure the scan survives
    for (uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) + " (" +
                     test::StepName(Step(step_of(n))) + ")");
        ScanRig rig;
        ASSERT_TRUE(rig.Opened());
        const int64_t live = platform::LiveAllocations();
        // Allocations counted from here on are those of the scan; the n-th fails.
        platform::FailAllocationAfter(n);
        ScanRun run = rig.WholeScan();
        platform::FailAllocationAfter(0);

        // The allocation sequence is that of the clean run up to the failure.
        EXPECT_GE(run.end_alloc - run.first_alloc[0], n) << "the failing allocation was made";
        if (!run.ok) {
            ++failures_seen;
            EXPECT_EQ(run.failed, step_of(n)) << "failed in " << test::StepName(Step(run.failed));
            EXPECT_EQ(run.code, ErrNoMemory) << "in " << test::StepName(Step(run.failed));
        } else {
            coped += " " + std::to_string(n);
            EXPECT_EQ(run.image, clean.image) << "a scan that copes gives the same image";
        }
        EXPECT_EQ(platform::LiveAllocations(), live) << "left allocated after StopScan";
        test::ExpectClosed();

        // Recovery: the whole scan again, without the fault.
        ScanRun again = rig.WholeScan();
        EXPECT_TRUE(again.ok) << test::StepName(Step(again.failed)) << " " << again.code;
        EXPECT_EQ(again.image, clean.image);
        EXPECT_EQ(platform::LiveAllocations(), live);
        test::ExpectClosed();
    }
    EXPECT_GT(failures_seen, 0);
    std::printf("allocation sweep: %llu allocations, %d made the scan fail; survived:%s\n",
                (unsigned long long)total, failures_seen, coped.c_str());
}

}  // namespace
}  // namespace kt
