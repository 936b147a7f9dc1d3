// A second StartScan while this process's scan is started: refused with ErrBusy before anything
// reaches the scanner or the engine, the running scan reads on to the same image and stops, and
// the scans after it run. The whole sequence a host hit (start, read all, start again, stop,
// open, start, open, stop) ends with no buffer left and nothing freed twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/engine_state.h"
#include "eventually.h"
#include "initialized_scanner.h"
#include "ktscan/ktscan.h"
#include "platform/memory.h"
#include "state/shared_state.h"

namespace kt {
namespace {

class RepeatedStartScanTest : public test::InitializedScannerTest {
  protected:
    int32_t Open() {
        ScanParameter p{};
        EXPECT_EQ(ResetScanner(&p), 1);
        p.Mode = 2;
        p.BitDepth = 8;
        p.XResolution = 300;
        p.YResolution = 300;
        p.Left = 600;
        p.Top = 600;
        p.Width = 400;
        p.Height = 40;
        return SetScanParameter(&p);
    }
    uint32_t TotalBytes() {
        DataStatus ds{};
        EXPECT_EQ(GetDataStatus(&ds), 1);
        return ds.TotalBytes;
    }
    // A StartScan that must be refused: ErrBusy, no transaction, the scan still open with its
    // ring and reader thread.
    // The reader has moved the whole (small) image into the ring by then, so the scanner sees
    // nothing more from this process until the stop.
    void ExpectRefusedStart() {
        ScanRun* run = Engine().run.get();
        ASSERT_NE(run, nullptr);
        ASSERT_TRUE(test::Eventually([&] { return run->ReaderEnded.load() == 1; }));
        uint64_t before = Trace().size();
        const uint32_t written = run->LinesWritten.load(), released = run->LinesReleased.load();
        Process().LastError.store(0);
        EXPECT_EQ(StartScan(), 0);
        EXPECT_EQ(Process().LastError.load(), ErrBusy);
        EXPECT_EQ(Trace().size(), before) << "the refused start reached the scanner";
        EXPECT_EQ(run->LinesWritten.load(), written) << "the ring was reset";
        EXPECT_EQ(run->LinesReleased.load(), released) << "the ring was reset";
        EXPECT_TRUE(Process().ScanOwner);
        EXPECT_EQ(Shared().ScanOpenCount.load(), 1);
        EXPECT_EQ(Shared().BusyCount.load(), 0);
        EXPECT_EQ(Engine().run.get(), run) << "the running scan's ring was replaced";
        EXPECT_TRUE(platform::ThreadRunning(Engine().ReaderThread));
    }
    void ExpectClosed() {
        EXPECT_FALSE(Process().ScanOwner);
        EXPECT_EQ(Shared().ScanOpenCount.load(), 0);
        EXPECT_EQ(Shared().BusyCount.load(), 0);
        EXPECT_FALSE(Engine().run);
        EXPECT_FALSE(platform::ThreadRunning(Engine().ReaderThread));
    }
    std::vector<uint8_t> WholeScan() {
        EXPECT_EQ(Open(), 1) << Process().LastError.load();
        std::vector<uint8_t> image(TotalBytes());
        EXPECT_EQ(StartScan(), 1) << Process().LastError.load();
        EXPECT_EQ(ReadScan(0, image.data(), static_cast<uint32_t>(image.size())), 1)
            << Process().LastError.load();
        EXPECT_EQ(StopScan(), 1);
        return image;
    }
};

TEST_F(RepeatedStartScanTest, RefusedMidScanTheScanReadsOnToTheSameImage) {
    const std::vector<uint8_t> reference = WholeScan();
    ASSERT_FALSE(reference.empty());
    int64_t live = platform::LiveAllocations();

    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(StartScan(), 1) << Process().LastError.load();
    std::vector<uint8_t> image(reference.size());
    const uint32_t half = static_cast<uint32_t>(image.size() / 2);
    ASSERT_EQ(ReadScan(0, image.data(), half), 1) << Process().LastError.load();
    ExpectRefusedStart();
    ASSERT_EQ(ReadScan(0, image.data() + half, static_cast<uint32_t>(image.size() - half)), 1)
        << Process().LastError.load();
    EXPECT_EQ(image, reference);
    EXPECT_EQ(StopScan(), 1);
    ExpectClosed();
    EXPECT_EQ(platform::LiveAllocations(), live);
}

TEST_F(RepeatedStartScanTest, TheHostsSequenceEndsCleanAndLaterScansRun) {
    const std::vector<uint8_t> reference = WholeScan();
    int64_t live = platform::LiveAllocations();

    // Open, start, read the whole image, start again.
    ASSERT_EQ(Open(), 1);
    ASSERT_EQ(StartScan(), 1) << Process().LastError.load();
    std::vector<uint8_t> image(reference.size());
    ASSERT_EQ(ReadScan(0, image.data(), static_cast<uint32_t>(image.size())), 1);
    EXPECT_EQ(image, reference);
    ExpectRefusedStart();
    EXPECT_EQ(StopScan(), 1);
    ExpectClosed();

    // Open and start again: this scan runs.
    ASSERT_EQ(Open(), 1) << Process().LastError.load();
    EXPECT_EQ(StartScan(), 1) << Process().LastError.load();
    ExpectRefusedStart();
    // Opening a second scan is refused while this one is open; stopping ends it.
    EXPECT_EQ(Open(), 0);
    EXPECT_EQ(Process().LastError.load(), ErrBusy);
    EXPECT_EQ(StopScan(), 1);
    ExpectClosed();
    EXPECT_EQ(platform::LiveAllocations(), live);

    // And the next whole scan gives the same image.
    EXPECT_EQ(WholeScan(), reference);
    ExpectClosed();
    EXPECT_EQ(platform::LiveAllocations(), live);
}

}  // namespace
}  // namespace kt
