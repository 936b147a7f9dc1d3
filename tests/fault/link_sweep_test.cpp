// Link failure at transactions spread over a whole scan (cold InitializeScanner, SetScanParameter,
// StartScan with a calibration on a cache miss, ReadScan of the whole image, StopScan): the link
// breaks (Disconnect) or the chip stops answering (Silence, which costs the read time-out). The
// step that meets the failure returns 0 with ErrIo, nothing is left allocated, the guard and the
// scan are free after StopScan, and on a new connection the next whole scan gives the image of a
// scan that never failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>

#include "base/result.h"
#include "link/register_map.h"
#include "whole_scan_rig.h"

namespace kt {
namespace {

using test::ScanRig;
using test::ScanRun;
using test::Step;

// What the driver makes of a transaction's failure: a failed write or read ends the operation,
// except the read of the chip revision, whose failure keeps the previous revision flag.
enum class Access { Write, Read, IgnoredRead };

// Where the clean run's transactions fall. Up to the start of the chip in StartScan the
// transactions are the same in every run; the reader thread's polls that follow vary in number
// with how its waits meet the host's, but it reads at least `data_reads` blocks before it ends.
struct Landmarks {
    ScanRun run;
    std::vector<Access> access;  // per transaction index
    uint64_t capture = 0;        // StartScan's start of the chip: the reader thread's work follows
    uint64_t data_reads = 0;     // image data block reads
};

Landmarks CleanRun() {
    Landmarks m;
    ScanRig rig;
    EXPECT_TRUE(rig.Opened());
    m.run = rig.WholeScan();
    EXPECT_TRUE(m.run.ok) << test::StepName(Step(m.run.failed)) << " " << m.run.code;
    ktsim::TraceView trace = rig.Scanner().Trace();
    m.access.assign(m.run.end_tx, Access::Write);
    bool capture_seen = false;
    for (const ktsim::Transaction& t : trace.All()) {
        if (t.index >= m.run.end_tx) break;
        if (t.direction == ktsim::Direction::Read)
            m.access[t.index] = t.address == reg::ChipRevision ? Access::IgnoredRead : Access::Read;
        if (t.index < m.run.first_tx[int(Step::Read)] &&
            t.index >= m.run.first_tx[int(Step::Start)] && t.direction == ktsim::Direction::Write &&
            t.address == reg::Command && !t.bytes.empty() && t.bytes.back() == cmd::Capture) {
            m.capture = t.index;
            m.data_reads = 0;  // the calibration captures' reads come before the scan's
            capture_seen = true;
        }
        if (capture_seen && t.index > m.capture && t.direction == ktsim::Direction::Read &&
            t.address == reg::DataPort)
            ++m.data_reads;
    }
    EXPECT_TRUE(capture_seen);
    EXPECT_GT(m.data_reads, 0u);
    return m;
}

constexpr int kNone = -1;    // the scan completes
constexpr int kEither = -2;  // the reader thread may have read the last data before the loss

// The step that must fail when transaction `i` is the first one whose failure the driver sees.
// Before the chip starts, the step that sent it; after, the reader thread, whose failure ReadScan
// reports unless the last image data was already in (the loss then falls in the thread's end of
// scan, and the scan completes).
int ExpectedFailure(const Landmarks& m, uint64_t i) {
    if (i > m.capture + m.data_reads) return kEither;
    if (i > m.capture) return int(Step::Read);
    int s = 0;
    while (s + 1 < test::kSteps && m.run.first_tx[s + 1] <= i) ++s;
    return s;
}

struct FaultKind {
    const char* name;
    ktsim::Fault (*make)(uint64_t at);
    // The first transaction, from `at` on, whose failure the driver sees: a broken link takes a
    // write and closes, so the driver sees the break at the next transaction; a silent chip takes
    // writes and ignores them, so the driver sees nothing until a read goes unanswered. Either way
    // a failed revision read goes by unnoticed.
    bool seen_at_next_read;
};

void PrintTo(const FaultKind& kind, std::ostream* os) { *os << kind.name; }

uint64_t FirstSeen(const FaultKind& kind, const Landmarks& m, uint64_t at) {
    const uint64_t end = m.run.end_tx;
    auto seen = [&](uint64_t i) {
        return m.access[i] == Access::Read ||
               (!kind.seen_at_next_read && i > at && m.access[i] == Access::Write);
    };
    while (at < end && !seen(at)) ++at;
    return at;
}

class LinkSweep : public ::testing::TestWithParam<FaultKind> {};

TEST_P(LinkSweep, EveryStepOfAWholeScanFailsWithErrIoAndRecovers) {
    const FaultKind kind = GetParam();
    const Landmarks m = CleanRun();
    ASSERT_FALSE(HasFailure());
    const uint64_t total = m.run.end_tx;

    // Every k-th transaction, and the first, second and last of each step and of the reader
    // thread's work.
    constexpr uint64_t kEvery = 53;
    std::set<uint64_t> points;
    for (uint64_t i = 0; i < total; i += kEvery) points.insert(i);
    for (int s = 0; s < test::kSteps; ++s) {
        uint64_t b = m.run.first_tx[s], e = s + 1 < test::kSteps ? m.run.first_tx[s + 1] : total;
        if (b == e) continue;
        points.insert({b, std::min(b + 1, e - 1), e - 1});
    }
    points.insert({m.capture, m.capture + 1, m.capture + m.data_reads, total - 1});
    std::erase_if(points, [&](uint64_t i) { return i >= total; });

    int failed_cases = 0;
    for (uint64_t at : points) {
        const uint64_t seen = FirstSeen(kind, m, at);
        const int expected = seen < total ? ExpectedFailure(m, seen) : kEither;
        SCOPED_TRACE(std::string(kind.name) + " at transaction " + std::to_string(at) + " of " +
                     std::to_string(total) + ", expected to fail in " +
                     (expected == kEither ? "ReadScan or none" : test::StepName(Step(expected))));
        ScanRig rig;
        ASSERT_TRUE(rig.Opened());
        const int64_t live = platform::LiveAllocations();
        rig.Sim().InjectFault(kind.make(at));
        ScanRun run = rig.WholeScan();

        if (expected == kEither)
            EXPECT_TRUE(run.failed == kNone || run.failed == int(Step::Read));
        else
            EXPECT_EQ(run.failed, expected);
        SCOPED_TRACE(std::string("failed in ") +
                     (run.failed < 0 ? "none" : test::StepName(Step(run.failed))));
        if (run.failed >= 0) {
            ++failed_cases;
            EXPECT_EQ(run.code, ErrIo);
        } else {
            EXPECT_EQ(run.image, m.run.image);
        }
        EXPECT_EQ(platform::LiveAllocations(), live) << "left allocated after StopScan";
        test::ExpectClosed();

        // A new connection to the scanner as the failure left it, and a whole scan.
        rig.Sim().ClearFaults();
        platform::VirtualDeviceSilent(false);
        ASSERT_TRUE(rig.Reconnect());
        ScanRun again = rig.WholeScan();
        EXPECT_TRUE(again.ok) << test::StepName(Step(again.failed)) << " " << again.code;
        EXPECT_EQ(again.image, m.run.image);
        EXPECT_EQ(platform::LiveAllocations(), live);
        test::ExpectClosed();
    }
    EXPECT_GT(failed_cases, 0);
    std::printf("%s sweep: %zu points over %llu transactions, %d made the scan fail\n", kind.name,
                points.size(), (unsigned long long)total, failed_cases);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LinkSweep,
    ::testing::Values(
        FaultKind{"Disconnect", [](uint64_t at) { return ktsim::Fault::Disconnect(at); }, false},
        FaultKind{"Silence", [](uint64_t at) { return ktsim::Fault::Silence(at); }, true}),
    [](const ::testing::TestParamInfo<FaultKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kt
