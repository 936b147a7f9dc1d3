// StartScan failures on the virtual scanner: a gamma bank that reads back wrong, a feed that
// never ends (a cache file that cannot be made is no failure: unusable_cache_test.cpp). Each
// failure leaves the scan closed, the busy guard free and no buffer behind, and the host carries on
// with SetScanParameter and a good scan. A reader thread that cannot start (the chip already
// capturing) also ends the capture and sends the carriage home. Also the ring a host block size
// gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "driver_env.h"
#include "engine/engine_state.h"
#include "initialized_scanner.h"
#include "ktscan/ktscan.h"
#include "link/register_map.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/thread.h"
#include "scan_record.h"
#include "shading/shading_state.h"
#include "state/shared_state.h"

namespace kt {
namespace {

class StartScanFailureTest : public test::InitializedScannerTest {
  protected:
    // A small 300-dpi colour scan, every step checked; the transaction index at which
    // StartScan began.
    uint64_t GoodScan() {
        EXPECT_EQ(Open(), 1) << Process().LastError.load();
        DataStatus ds{};
        EXPECT_EQ(GetDataStatus(&ds), 1);
        uint64_t start = Sim().TransactionCount();
        EXPECT_EQ(StartScan(), 1) << Process().LastError.load();
        std::vector<uint8_t> image(ds.TotalBytes);
        EXPECT_EQ(ReadScan(0, image.data(), ds.TotalBytes), 1) << Process().LastError.load();
        EXPECT_EQ(StopScan(), 1);
        return start;
    }
    // The image of a GoodScan-sized scan, or empty when a step failed.
    std::vector<uint8_t> Image() {
        DataStatus ds{};
        if (Open() != 1 || GetDataStatus(&ds) != 1 || StartScan() != 1) return {};
        std::vector<uint8_t> image(ds.TotalBytes);
        const bool read = ReadScan(0, image.data(), ds.TotalBytes) == 1;
        return StopScan() == 1 && read ? image : std::vector<uint8_t>{};
    }
    int32_t Open() {
        ScanParameter p = test::ScanRecord(
            {.xres = 300, .yres = 300, .left = 600, .top = 600, .width = 600, .height = 60});
        return SetScanParameter(&p);
    }
};

// Transaction index, counted from `from`, of the first write of `value` to `address`.
std::optional<uint64_t> FirstWrite(const ktsim::TraceView& trace, uint64_t from, uint8_t address,
                                   uint8_t value) {
    ktsim::TraceView since = trace.Since(from);
    for (const ktsim::Transaction& t : since.All())
        if (t.direction == ktsim::Direction::Write && t.address == address)
            for (uint8_t b : t.bytes)
                if (b == value) return t.index - from;
    return std::nullopt;
}

TEST_F(StartScanFailureTest, EachFailureClosesTheScanAndTheNextScanRuns) {
    // The cache exists and a cache-hit StartScan is the reference run: where its feed starts.
    GoodScan();
    uint64_t reference = GoodScan();
    std::optional<uint64_t> feed = FirstWrite(Trace(), reference, reg::Command, cmd::MoveDistance);
    ASSERT_TRUE(feed.has_value());

    struct Case {
        const char* name;
        Result code;
        // Sets the failure up; `start` is the index the failing StartScan's first transaction
        // gets.
        std::function<void(uint64_t start)> arm;
        std::function<void()> disarm;
        // Memory selects of gamma banks (kind 2) the failing StartScan writes, in order.
        std::vector<uint8_t> gamma_selects;
    };
    const Case cases[] = {
        // Bank 1 reads back one byte wrong: bank 0 written and read, bank 1 written and read,
        // bank 2 never touched.
        {"gamma bank 1 reads back wrong",
         ErrMemoryVerify,
         [&](uint64_t) { Sim().InjectFault(ktsim::Fault::WrongMemoryByte(1, 2, 1234, 0x10)); },
         [&] { Sim().ClearFaults(); },
         {0x02, 0x02, 0x06, 0x06}},
        // From the feed's move command on, the command register never reads idle.
        {"feed never ends",
         ErrMotorStopTimeout,
         [&](uint64_t start) {
             Sim().InjectFault(ktsim::Fault::WrongRegister(reg::Command, 0x01, start + *feed));
         },
         [&] { Sim().ClearFaults(); },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Open(), 1);
        int64_t live = platform::LiveAllocations();
        uint64_t start = Sim().TransactionCount();
        c.arm(start);
        EXPECT_EQ(StartScan(), 0);
        EXPECT_EQ(Process().LastError.load(), c.code);
        c.disarm();

        ktsim::TraceView since = Trace().Since(start);
        EXPECT_EQ(FirstWrite(since, start, reg::Command, cmd::Capture), std::nullopt)
            << "the chip was started";
        std::vector<uint8_t> gamma;
        for (uint8_t v : since.WritesTo(reg::MemorySelect))
            if ((v & 3) == 2) gamma.push_back(v);
        EXPECT_EQ(gamma, c.gamma_selects);

        EXPECT_FALSE(Process().ScanOwner);
        EXPECT_EQ(Shared().ScanOpenCount.load(), 0);
        EXPECT_EQ(Shared().BusyCount.load(), 0);
        EXPECT_EQ(platform::LiveAllocations(), live) << "buffers or tables left";
        EXPECT_FALSE(Shading().DarkTable);
        // The scan is closed: nothing to read; the host opens a new one and it runs.
        uint8_t byte = 0;
        EXPECT_EQ(ReadScan(0, &byte, 1), 0);
        GoodScan();
    }
}

// The reader thread is started after the chip has been told to capture: when the system cannot
// make it, the scan is ended on the chip as any scan is (the capture stopped, the carriage sent
// home, not left running down the glass), and the next scan gives the image it gave before.
TEST_F(StartScanFailureTest, AReaderThreadThatCannotStartStopsTheCapture) {
    GoodScan();  // the cache exists
    const std::vector<uint8_t> truth = Image();
    ASSERT_FALSE(truth.empty());
    ASSERT_EQ(Open(), 1);
    const int64_t live = platform::LiveAllocations();
    const uint64_t start = Sim().TransactionCount();
    platform::FailThreadCreation(true);
    EXPECT_EQ(StartScan(), 0);
    platform::FailThreadCreation(false);
    EXPECT_EQ(Process().LastError.load(), ErrThread);

    const std::vector<uint8_t> commands = Trace().Since(start).WritesTo(reg::Command);
    const auto capture = std::find(commands.begin(), commands.end(), cmd::Capture);
    ASSERT_NE(capture, commands.end()) << "the failure is meant to come after the capture";
    EXPECT_NE(std::find(capture + 1, commands.end(), cmd::Stop), commands.end())
        << "the capture was left running";
    platform::SleepMs(10000);
    EXPECT_EQ(Sim().CarriagePosition(), 0) << "the carriage is not back home";

    EXPECT_FALSE(Process().ScanOwner);
    EXPECT_EQ(Shared().ScanOpenCount.load(), 0);
    EXPECT_EQ(Shared().BusyCount.load(), 0);
    EXPECT_EQ(platform::LiveAllocations(), live) << "buffers or tables left";
    EXPECT_FALSE(Engine().run) << "the ring is left";
    EXPECT_EQ(Image(), truth);
}

// A host block size of at least one chip line is the ring's budget (whole lines of it); a
// smaller one is ignored and the ring gets the default budget.
TEST_F(StartScanFailureTest, HostBlockSizeSizesTheRing) {
    struct Row {
        uint32_t block;
        uint32_t ring_bytes;
    };
    const uint32_t default_ring =
        (std::min<uint64_t>(platform::PhysicalMemoryBytes() / 8, 2097152) / 5106) * 5106;
    for (const Row r : {Row{1000000, 995670}, Row{100, default_ring}}) {
        SCOPED_TRACE(r.block);
        ScanParameter p = test::ScanRecord({.mode = 2, .height = 600});
        ASSERT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
        ASSERT_EQ(Shared().scan.setup.plan.ChipLineBytes, 5106);
        ASSERT_EQ(SetScanBlockSizes(r.block), 1);
        ASSERT_EQ(StartScan(), 1) << Process().LastError.load();
        ASSERT_TRUE(Engine().run);
        EXPECT_EQ(Engine().run->RingBytes, r.ring_bytes);
        EXPECT_EQ(Engine().run->RingLines, r.ring_bytes / 5106);
        EXPECT_EQ(StopScan(), 1);
    }
}

}  // namespace
}  // namespace kt
