// StopScan at every point of a scan, reader failures reaching ReadScan, the data time-out,
// reading beyond the image, the end-of-scan sequence, and a reader thread that has to be
// abandoned.
#include <atomic>
#include <chrono>
#include <thread>

#include "control/power_up.h"
#include "engine/engine_state.h"
#include "engine_test_env.h"
#include "eventually.h"
#include "link/register_map.h"
#include "link/registers.h"
#include "scan_record.h"

namespace kt::test {
namespace {

constexpr uint16_t kLineBytes = 1002;
constexpr uint32_t kLines = 30;
constexpr uint32_t kHostBytes = kLineBytes - 2;

PlanSpec Plan(uint32_t ringLines = 8) {
    return {.chipMode = 2,
            .chipLineBytes = kLineBytes,
            .scanLines = kLines,
            .planLineBytes = kHostBytes,
            .planLines = kLines,
            .ringBudget = ringLines * kLineBytes};
}

// How many times the end-of-scan routine ran: its carriage-home command, 2 to register 0x07.
size_t EndOfScanRuns(ImageSourceDevice& d) {
    size_t n = 0;
    for (auto [reg, value] : d.Writes()) n += reg == 0x07 && value == 0x02;
    return n;
}

void ExpectScanClosed() {
    EXPECT_FALSE(Process().ScanOwner);
    EXPECT_EQ(Shared().ScanOpenCount.load(), 0);
    EXPECT_EQ(Shared().BusyCount.load(), 0);
    EXPECT_FALSE(Engine().run);
}

class StopScanTest : public EngineTest {};

TEST_F(StopScanTest, AtEveryPointReturnsOneAndEndsTheScanOnce) {
    enum Point { BeforeFirstLine, PausedOnFullRing, MidLine, AfterLastLine };
    for (Point point : {BeforeFirstLine, PausedOnFullRing, MidLine, AfterLastLine}) {
        SCOPED_TRACE(point);
        ResetScanState();  // as the power-up leaves it: the register set listed
        Start(Plan(), [&](ImageSourceDevice& d) {
            if (point == BeforeFirstLine) d.SetFillLevels({1});  // no data comes
        });
        std::vector<uint8_t> buf(kLines * kHostBytes);
        switch (point) {
            case BeforeFirstLine:
                break;
            case PausedOnFullRing:
                ASSERT_TRUE(Eventually([&] { return Engine().run->ReaderPaused.load() == 1; }));
                break;
            case MidLine:
                ASSERT_EQ(ReadScan(0, buf.data(), kHostBytes + kHostBytes / 2), 1);
                break;
            case AfterLastLine:
                ASSERT_EQ(ReadScan(0, buf.data(), static_cast<uint32_t>(buf.size())), 1);
                ASSERT_TRUE(Eventually([&] { return Engine().run->ReaderEnded.load() == 1; }));
                break;
        }
        EXPECT_EQ(StopScan(), 1);
        EXPECT_EQ(EndOfScanRuns(*device_), 1u);
        ExpectScanClosed();
        EXPECT_EQ(Shared().scan.setup.plan.ReportedLines, 0u);
        // The scan is closed: reading fails with ErrBusy, a second stop changes nothing.
        EXPECT_EQ(ReadScan(0, buf.data(), 1), 0);
        EXPECT_EQ(LastErrorCode(), ErrBusy);
        EXPECT_EQ(StopScan(), 1);
        EXPECT_EQ(EndOfScanRuns(*device_), 1u);
        // The next scan can be set up: the carriage is home and the chip initialised.
        device_->SetRegister(reg::Status, bits::HomeSensor);
        device_->SetRegister(reg::ChipMarker, bits::ChipMarker);
        ScanParameter next = test::ScanRecord({});
        ASSERT_EQ(SetScanParameter(&next), 1) << LastErrorCode();
        EXPECT_TRUE(Process().ScanOwner);
        EXPECT_EQ(Shared().ScanOpenCount.load(), 1);
        EXPECT_EQ(Shared().BusyCount.load(), 0);
        // Closing it without a start does not end the previous scan a second time.
        EXPECT_EQ(StopScan(), 1);
        EXPECT_EQ(EndOfScanRuns(*device_), 1u);
        ExpectScanClosed();
        device_.reset();
    }
}

TEST_F(StopScanTest, ReaderFailureReachesReadScanWhichRefusesFurtherReads) {
    Start(Plan(), [](ImageSourceDevice& d) { d.FailDataReadAt(3); });
    std::vector<uint8_t> buf(kLines * kHostBytes);
    EXPECT_EQ(ReadScan(0, buf.data(), static_cast<uint32_t>(buf.size())), 0);
    EXPECT_EQ(LastErrorCode(), ErrIo);
    uint8_t status = 0;
    ASSERT_EQ(GetScannerStatus(&status), 1);  // the host reads and clears the code
    EXPECT_EQ(ReadScan(0, buf.data(), 1), 0);
    EXPECT_EQ(LastErrorCode(), ErrIo);
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(EndOfScanRuns(*device_), 0u);  // the carriage stays where it stopped
    ExpectScanClosed();
}

TEST_F(StopScanTest, NoDataFailsWithTheDataTimeoutAfterSixtySeconds) {
    // The reader thread starts its 60 s data wait when the scan starts, so the time-out is
    // measured from the start, not from the first ReadScan.
    uint64_t t0 = platform::NowMicros();
    Start(Plan(), [](ImageSourceDevice& d) { d.SetFillLevels({1}); });
    uint8_t b = 0;
    EXPECT_EQ(ReadScan(0, &b, 1), 0);
    EXPECT_EQ(LastErrorCode(), ErrDataTimeout);
    EXPECT_GE(platform::NowMicros() - t0, 60'000'000u);
    EXPECT_EQ(StopScan(), 1);
    ExpectScanClosed();
}

TEST_F(StopScanTest, ReadingBeyondTheImageFailsAfterSixtySeconds) {
    Start(Plan());
    std::vector<uint8_t> buf(kLines * kHostBytes);
    ASSERT_EQ(ReadScan(0, buf.data(), static_cast<uint32_t>(buf.size())), 1);
    uint64_t t0 = platform::NowMicros();
    uint8_t b = 0;
    EXPECT_EQ(ReadScan(0, &b, 1), 0);
    EXPECT_EQ(LastErrorCode(), ErrDataTimeout);
    EXPECT_GE(platform::NowMicros() - t0, 60'000'000u);
    EXPECT_EQ(StopScan(), 1);
    ExpectScanClosed();
}

TEST_F(StopScanTest, ReadScanWithoutAScanFailsBusy) {
    uint8_t b = 0;
    EXPECT_EQ(ReadScan(0, &b, 1), 0);
    EXPECT_EQ(LastErrorCode(), ErrBusy);
    // Opened but never started: no buffers to read from.
    Process().ScanOwner = true;
    Shared().ScanOpenCount.store(1);
    EXPECT_EQ(ReadScan(0, &b, 1), 0);
    EXPECT_EQ(LastErrorCode(), ErrBusy);
}

// The end-of-scan routine as the chip sees it, by hand; slow return when nothing was read
// and the scan started near the top, fast otherwise (a scan that was read keeps its near-top
// mark).
TEST_F(StopScanTest, EndOfScanSequenceWithoutAStartedScan) {
    struct Row {
        bool nearTop;
        uint32_t readCalls;
        uint16_t period;
        uint8_t nearTopAfter;
    };
    for (const Row row : {Row{true, 0, 500, 0}, Row{false, 0, 285, 0}, Row{true, 3, 285, 1}}) {
        SCOPED_TRACE(::testing::Message() << row.nearTop << " " << row.readCalls);
        ResetDriverState();
        platform::UseVirtualClock(true);
        device_ = std::make_unique<ImageSourceDevice>(kLineBytes);
        ASSERT_EQ(FindScannerEx(device_->Path().c_str()), 1);
        device_->SetRegister(0x58, 0x41);
        device_->SetRegister(0x09, 0x1A);
        Process().setup.NearTopStart = row.nearTop;
        Engine().ReadScanCalls.store(row.readCalls);
        Process().ScanOwner = true;
        Shared().ScanOpenCount.store(1);
        ASSERT_EQ(StopScan(), 1);
        const uint8_t hi = uint8_t(row.period >> 8), lo = uint8_t(row.period);
        std::vector<std::pair<uint8_t, uint8_t>> want = {
            {0x51, 0x00},
            {0x07, 0x00},
            {0x58, 0x45},
        };
        std::vector<std::pair<uint8_t, uint8_t>> got = device_->Writes();
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(std::vector(got.begin(), got.begin() + 3), want);
        std::vector<std::pair<uint8_t, uint8_t>> tail = {
            {0x4A, 0x00}, {0x4B, 0x0A}, {0x4A, 0x00}, {0x4B, 0x00}, {0x48, hi},
            {0x49, lo},   {0x09, 0xDA}, {0x51, 0xFC}, {0x07, 0x02}, {0x51, 0x00}};
        ASSERT_GE(got.size(), tail.size());
        EXPECT_EQ(std::vector(got.end() - tail.size(), got.end()), tail);
        EXPECT_EQ(Process().setup.NearTopStart, row.nearTopAfter);
        EXPECT_EQ(Engine().ReadScanCalls.load(), 0u);
        ExpectScanClosed();
        // ScanFinished now set: a second open-and-stop sends nothing.
        device_->ClearWrites();
        Process().ScanOwner = true;
        Shared().ScanOpenCount.store(1);
        ASSERT_EQ(StopScan(), 1);
        EXPECT_TRUE(device_->Writes().empty());
        device_.reset();
    }
}

// A reader stuck in a long transfer: StopScan gives up after 60 s of virtual time, returns 1
// and closes the scan; the thread ends later on its own, without touching freed memory and
// without running the end of the scan. The device lets a 9 s answer through only while
// StopScan waits on the clock, one at a time, so StopScan's time does not depend on how soon a
// loaded machine runs each thread.
TEST_F(StopScanTest, AbandonedReaderFinishesSafely) {
    PlanSpec plan = Plan(2200);  // a 2.2 MB ring: one 2 MB chunk is 32 transfers
    plan.scanLines = plan.planLines = 4000;
    ShadowOf(0x42) = 0x40;  // 8 KiB fill-level units
    Start(plan, [](ImageSourceDevice& d) {
        d.SetFillLevels({255});
        d.SetDataAnswerCost(9'000'000);  // 9 s per answer, just inside the link's limit
        d.GateDataAnswers();
    });
    // The reader's first data read waits at the device: virtual time stands still.
    ASSERT_TRUE(Eventually([&] { return device_->DataAnswerWaiting(); }));
    const uint64_t t0 = platform::NowMicros();
    std::atomic<bool> stopped{false};
    std::atomic<int32_t> result{0};
    std::atomic<uint64_t> took{0};
    std::thread stopper([&] {
        result = StopScan();
        took = platform::NowMicros() - t0;
        stopped = true;
    });
    {
        platform::ClockIdleScope idle;
        while (!stopped) {
            if (platform::VirtualNextWakeUp() != UINT64_MAX) device_->LetOneDataAnswerThrough();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        stopper.join();
    }
    EXPECT_EQ(result.load(), 1);
    EXPECT_GE(took.load(), 60'000'000u);
    EXPECT_LT(took.load(), 69'000'000u);  // within the answer that carried time past 60 s
    ExpectScanClosed();
    EXPECT_EQ(AbandonedReaders(), 1u);
    device_->OpenDataAnswers();
    ASSERT_TRUE(Eventually([] { return AbandonedReaders() == 0; }));
    EXPECT_EQ(EndOfScanRuns(*device_), 0u);
    ShadowOf(0x42) = 0;
}

}  // namespace
}  // namespace kt::test
