// DoCalibration on the virtual scanner: the cache file it leaves (six records in list order),
// the calibration status over the following scans, the shading blocks of its records as the
// host reads and writes them, and a failure in any row.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/result.h"
#include "calibration_run/calibration_pass.h"
#include "calibration_run/prepare_shading.h"
#include "driver_env.h"
#include "initialized_scanner.h"
#include "ktscan/ktscan.h"
#include "link/register_map.h"
#include "scan_record.h"
#include "shading/shading_state.h"
#include "state/shared_state.h"

namespace kt {
namespace {

using Bytes = std::vector<uint8_t>;

struct Key {
    uint16_t mode, resolution, clock;
    bool operator==(const Key&) const = default;
};
// The rows a full calibration measures, in order.
constexpr Key kRows[] = {{2, 300, 22}, {4, 300, 10}, {2, 300, 10},
                         {4, 300, 6},  {2, 600, 10}, {4, 600, 10}};

// Data length of a record: one word per calibration pixel and block, 6 blocks in colour, 2
// otherwise.
uint32_t DataLength(const Key& k) {
    uint32_t words = k.resolution * 5104u / 600u + 1;
    return (k.mode == 4 ? 12 : 4) * words;
}

uint32_t Le16(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t Le32(const Bytes& b, size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }

class DoCalibrationTest : public test::InitializedScannerTest {
  protected:
    void TearDown() override {
        SetCalibrationPass(nullptr);
        test::InitializedScannerTest::TearDown();
    }
    Bytes File() {
        std::ifstream f(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }
    bool FileExists() {
        struct stat st {};
        return stat(path_.c_str(), &st) == 0;
    }
    // A small 300-dpi scan (colour unless asked otherwise) from SetScanParameter to StopScan;
    // the number of capture commands it sent.
    size_t Scan(uint8_t mode = 4) {
        ScanParameter p = test::ScanRecord({.mode = mode,
                                            .xres = 300,
                                            .yres = 300,
                                            .left = 1200,
                                            .top = 1200,
                                            .width = 300,
                                            .height = 30});
        uint64_t start = Sim().TransactionCount();
        EXPECT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
        DataStatus ds{};
        EXPECT_EQ(GetDataStatus(&ds), 1);
        EXPECT_EQ(StartScan(), 1) << Process().LastError.load();
        Bytes image(ds.TotalBytes);
        EXPECT_EQ(ReadScan(0, image.data(), ds.TotalBytes), 1) << Process().LastError.load();
        EXPECT_EQ(StopScan(), 1);
        size_t captures = 0;
        for (uint8_t v : Trace().Since(start).WritesTo(reg::Command)) captures += v == cmd::Capture;
        return captures;
    }
    uint8_t Status() {
        uint8_t status = 9;
        EXPECT_EQ(GetCalibrationStatus(&status), 1);
        return status;
    }
};

TEST_F(DoCalibrationTest, LeavesSixRecordsInListOrderAndStatusDueAfterHundredScans) {
    ScanPlan& plan = Shared().scan.setup.plan;
    plan.ChipXResolution = 150;
    plan.ChipMode = 2;
    Process().LastError = ErrLevelTest;  // success leaves it as it was

    ASSERT_EQ(DoCalibration(0, 0, 0), 1) << Process().LastError.load();
    EXPECT_EQ(Process().LastError.load(), ErrLevelTest);
    EXPECT_EQ(plan.ChipXResolution, 150);
    EXPECT_EQ(plan.ChipMode, 2);
    EXPECT_FALSE(Shading().ForceRecalibration);
    EXPECT_EQ(Shared().BusyCount.load(), 0);

    // The file: header with UseCount 0, the six records in list order, the end marker.
    Bytes file = File();
    ASSERT_GE(file.size(), 40u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data())), "BRIXA");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + 10)), "KT-30872P");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + 30)), "2.05");
    EXPECT_EQ(file[38], 0);
    size_t at = 40;
    for (const Key& row : kRows) {
        ASSERT_LE(at + 16, file.size());
        Key got{uint16_t(Le16(file, at)), uint16_t(Le16(file, at + 2)),
                uint16_t(Le16(file, at + 4))};
        EXPECT_EQ(got, row) << "record at " << at;
        EXPECT_EQ(Le32(file, at + 8), DataLength(row));
        EXPECT_EQ(Le32(file, at + 12), 0u);
        at += 16 + 20 + DataLength(row);
    }
    ASSERT_EQ(file.size(), at + 16);
    EXPECT_EQ(Le32(file, at + 12), 1u) << "end marker";
    EXPECT_EQ(Status(), 0);

    // Every scan counts; a scan of a calibrated setting measures nothing.
    EXPECT_EQ(Scan(), 1u);
    EXPECT_EQ(File()[38], 1);
    for (int i = 2; i < 100; ++i) ASSERT_EQ(CountCacheUse(Shading()), Ok);
    EXPECT_EQ(File()[38], 99);
    EXPECT_EQ(Status(), 0);
    EXPECT_EQ(File()[38], 99) << "status 0 leaves the count";
    EXPECT_EQ(Scan(), 1u);  // the hundredth
    EXPECT_EQ(Status(), 1);
    EXPECT_EQ(File()[38], 0);
    EXPECT_EQ(Status(), 0);  // once
    EXPECT_EQ(File().size(), file.size());
}

// A record whose values no calibration gives (its register block all 0xFF: lights that never
// come on) counts as damaged: no usable calibration, and the next scan of its setting measures
// it again, after which the cache is complete again.
TEST_F(DoCalibrationTest, ARecordOfImpossibleValuesIsDamagedUntilMeasuredAgain) {
    ASSERT_EQ(DoCalibration(0, 0, 0), 1) << Process().LastError.load();
    ASSERT_EQ(Status(), 0);
    Bytes file = File();
    // The record of (4, 300, 6), the setting Scan() uses.
    size_t at = 40;
    for (size_t i = 0; i < 3; ++i) at += 16 + 20 + DataLength(kRows[i]);
    ASSERT_EQ(Le16(file, at + 4), 6u);
    std::fill_n(file.begin() + at + 16, 20, 0xFF);
    {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    EXPECT_EQ(Status(), 2);
    EXPECT_GT(Scan(), 1u) << "the record is measured again";
    EXPECT_EQ(Status(), 0);
    EXPECT_EQ(File().size(), file.size());
}

// Scans leave the chip programmed for their own mode; a full calibration afterwards starts from
// whatever they left.
TEST_F(DoCalibrationTest, SucceedsAfterScansOfEveryMode) {
    for (uint8_t mode : {2, 0, 4}) {
        Scan(mode);
        EXPECT_EQ(DoCalibration(1, 2, 3), 1) << int(mode) << ": " << Process().LastError.load();
        EXPECT_EQ(Status(), 0);
    }
}

// File offset of the data of record `key` (past its 16-byte header and its register block).
size_t RecordData(const Bytes& file, const Key& key) {
    for (size_t at = 40; at + 16 <= file.size(); at += 36 + Le32(file, at + 8)) {
        if (Le32(file, at + 12) == 1) break;  // end marker
        Key got{uint16_t(Le16(file, at)), uint16_t(Le16(file, at + 2)),
                uint16_t(Le16(file, at + 4))};
        if (got == key) return at + 36;
    }
    return 0;
}

// Shading blocks by kind and channel in a colour record: white blocks 0..2 for channels 1..3
// (0 taken as 1), dark blocks 3..5. The record is found by mode, resolution and clock: (4, 300,
// 6) comes after (4, 300, 10) in the file. Reads see the file's bytes, writes change only them.
TEST_F(DoCalibrationTest, ShadingBlocksAreAddressedByKindAndChannel) {
    ASSERT_EQ(DoCalibration(0, 0, 0), 1) << Process().LastError.load();
    Shared().scan.setup.plan.ChipMode = 4;  // the record's mode is the current one
    const Key key{4, 300, 6};
    const uint32_t block = DataLength(key) / 6;
    ASSERT_EQ(block, 5106u);
    struct Row {
        uint8_t kind, channel;
        uint32_t block;
    };
    const Row rows[] = {{1, 0, 0}, {1, 1, 0}, {1, 2, 1}, {1, 3, 2},
                        {0, 0, 3}, {0, 1, 3}, {0, 2, 4}, {0, 3, 5}};
    constexpr uint32_t kLength = 64;
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "kind " << int(r.kind) << " channel " << int(r.channel));
        const Bytes file = File();
        const size_t at = RecordData(file, key) + size_t{r.block} * block;
        ASSERT_GT(at, 36u);
        Bytes got(kLength);
        ASSERT_EQ(GetShadingData(got.data(), r.kind, r.channel, 300, kLength, 6), 1)
            << Process().LastError.load();
        EXPECT_EQ(got, Bytes(file.begin() + at, file.begin() + at + kLength));
        Bytes mine(kLength);
        for (uint32_t i = 0; i < kLength; ++i) mine[i] = uint8_t(r.block * 16 + i);
        ASSERT_EQ(SetShadingData(mine.data(), r.kind, r.channel, 300, kLength, 6), 1);
        Bytes expected = file;
        std::copy(mine.begin(), mine.end(), expected.begin() + at);
        EXPECT_EQ(File(), expected) << "bytes other than the block's changed";
    }
}

// Arguments are checked before the file is opened: with no file, a bad kind or a zero length
// is ErrBadParameter, a good request ErrFile.
TEST_F(DoCalibrationTest, ShadingDataArgumentsAreRefusedBeforeTheFileIsOpened) {
    ASSERT_FALSE(FileExists());
    uint8_t buffer[16] = {};
    struct Row {
        uint8_t kind;
        uint32_t length;
        Result code;
    };
    for (const Row& r : {Row{2, 16, ErrBadParameter}, Row{1, 0, ErrBadParameter},
                         Row{0, 0, ErrBadParameter}, Row{1, 16, ErrFile}}) {
        SCOPED_TRACE(::testing::Message() << "kind " << int(r.kind) << " length " << r.length);
        Process().LastError.store(0);
        EXPECT_EQ(GetShadingData(buffer, r.kind, 1, 300, r.length, 10), 0);
        EXPECT_EQ(Process().LastError.load(), r.code);
        Process().LastError.store(0);
        EXPECT_EQ(SetShadingData(buffer, r.kind, 1, 300, r.length, 10), 0);
        EXPECT_EQ(Process().LastError.load(), r.code);
    }
}

// The status needs every key of the calibration list: a file whose (4, 600, 10) record has
// another clock is unusable; a due use count is reported (and cleared) before the keys count.
TEST_F(DoCalibrationTest, StatusNeedsEveryKeyOfTheList) {
    ASSERT_EQ(DoCalibration(0, 0, 0), 1) << Process().LastError.load();
    Bytes file = File();
    const size_t last = RecordData(file, {4, 600, 10});
    ASSERT_GT(last, 0u);
    file[last - 36 + 4] = 11;  // the record's clock setting
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    EXPECT_EQ(Status(), 2);
    file[38] = 100;  // UseCount
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    EXPECT_EQ(Status(), 1);
    EXPECT_EQ(File()[38], 0);
    EXPECT_EQ(Status(), 2);
}

// The calibration pass that fails in one row: the real pass, with the lamps dark from that
// row on. Notes the file as the failing row found it.
struct FailingRow {
    ktsim::VirtualScanner* sim = nullptr;
    int row = 0;  // 1-based
    int calls = 0;
    long size_at_failure = -1;
    Result code = Ok;
};
FailingRow g_failing;

Result FailInRow(const ScanSetupState& setup, const ControlScanState& control,
                 ShadingProcess& shading) {
    if (++g_failing.calls == g_failing.row) {
        g_failing.sim->InjectFault(ktsim::Fault::DarkLamp());
        struct stat st {};
        if (stat(shading.CacheFilePath, &st) == 0) g_failing.size_at_failure = st.st_size;
    }
    Result r = RunCalibrationPass(setup, control, shading);
    if (g_failing.calls == g_failing.row) g_failing.code = r;
    return r;
}

// Each row on a scanner of its own: a failed row leaves the carriage where it failed.
class DoCalibrationRowFailureTest : public DoCalibrationTest,
                                    public ::testing::WithParamInterface<int> {};

TEST_P(DoCalibrationRowFailureTest, DeletesTheFileAndKeepsForceRecalibration) {
    const int row = GetParam();
    ScanPlan& plan = Shared().scan.setup.plan;
    plan.ChipXResolution = 75;
    plan.ChipMode = 0;
    g_failing = {&Sim(), row};
    SetCalibrationPass(FailInRow);

    EXPECT_EQ(DoCalibration(1, 2, 3), 0);
    EXPECT_EQ(g_failing.calls, row) << "the rows after the failing one are not measured";
    // No light on the strip: the exposure cannot be calibrated.
    EXPECT_EQ(g_failing.code, ErrExposureCalibration);
    EXPECT_EQ(Process().LastError.load(), g_failing.code);
    // The failing row found the records of the rows before it and its end marker.
    long expected = 40 + 16;
    for (int k = 0; k < row - 1; ++k) expected += 36 + DataLength(kRows[k]);
    EXPECT_EQ(g_failing.size_at_failure, expected);
    EXPECT_FALSE(FileExists());
    EXPECT_TRUE(Shading().ForceRecalibration);
    EXPECT_FALSE(Shading().DarkTable);
    EXPECT_EQ(plan.ChipXResolution, 75);
    EXPECT_EQ(plan.ChipMode, 0);
    EXPECT_EQ(Shared().BusyCount.load(), 0);
    EXPECT_EQ(Status(), 2);

    // The failure leaves no operation running: with the light back, the next one succeeds.
    Sim().ClearFaults();
    SetCalibrationPass(nullptr);
    EXPECT_EQ(DoCalibration(1, 2, 3), 1) << Process().LastError.load();
    EXPECT_TRUE(FileExists());
    EXPECT_FALSE(Shading().ForceRecalibration);
    EXPECT_EQ(Status(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryRow, DoCalibrationRowFailureTest, ::testing::Range(1, 7));

}  // namespace
}  // namespace kt
