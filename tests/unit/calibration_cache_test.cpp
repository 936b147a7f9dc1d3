// The calibration cache file: layout byte for byte, loading and appending records, the header
// check, damaged and planted files, the use counter, recalibration in place and the reduction
// of the tables to 75 and 150 dpi. The calibration pass is replaced by one that writes known
// blocks through the store interface, so every byte of the file is predictable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "calibration_run/prepare_shading.h"
#include "driver_env.h"
#include "platform/memory.h"
#include "shading/cache_file.h"
#include "shading/shading_state.h"
#include "state/shared_state.h"

namespace kt {
namespace {

using Bytes = std::vector<uint8_t>;

// Independent model of the layout: P, block size and data length from the resolution.
uint32_t P(uint16_t r) { return r * 5104u / 600u; }
uint32_t Block(uint16_t r) { return 2 * P(r) + 2; }

int g_pass_calls = 0;
uint8_t g_pattern = 0x10;  // changes the blocks a pass writes
Result g_pass_result = Ok;

// Block content the fake pass writes: byte j of block `which` (0..2 white, 4 dark).
uint8_t BlockByte(int which, uint32_t j) {
    return static_cast<uint8_t>(g_pattern + which * 31 + j * 7);
}

// What the store steps do: fill the tables and write their blocks into the current record.
Result FakePass(const ScanSetupState& setup, const ControlScanState&, ShadingProcess& s) {
    ++g_pass_calls;
    if (g_pass_result != Ok) return g_pass_result;
    uint16_t r = s.CalibrationResolution;
    uint32_t b = Block(r);
    bool colour = setup.plan.ChipMode == 4;
    for (int c = colour ? 0 : 1; c <= (colour ? 2 : 1); ++c) {
        for (uint32_t j = 0; j < b; ++j) s.WhiteTables[c][j] = BlockByte(c, j);
        uint32_t at = 36 + (colour ? c * b : 0);
        if (Result e = WriteRecordBytes(s, at, s.WhiteTables[c].get(), b)) return e;
    }
    for (uint32_t j = 0; j < b; ++j) s.DarkTable[j] = BlockByte(4, j);
    s.ShadingUploadLength = 2 * P(r);
    return WriteRecordBytes(s, 36 + (colour ? 4 : 1) * b, s.DarkTable.get(), b);
}

class CalibrationCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ResetDriverState();
        ResetShadingState();
        path_ = test::TempPath("cache.shd");
        std::snprintf(Shading().CacheFilePath, sizeof Shading().CacheFilePath, "%s", path_.c_str());
        auto& set = Shared().link.RegisterSet;
        size_t n = 0;
        auto add = [&](uint8_t reg, uint8_t scan, uint8_t calib) { set[n++] = {reg, scan, calib}; };
        add(0x08, 10, 10);
        add(0x1E, 0, 0);
        add(0x1F, 0x4B, 0x4B);
        add(0x22, 0, 0);
        add(0x23, 0x4B, 0x4B);
        for (uint8_t i = 0; i < 18; ++i) add(static_cast<uint8_t>(0x2C + i), 0, 0xA0 + i);
        set[n] = {0xFF, 0, 0};
        g_pass_calls = 0;
        g_pattern = 0x10;
        g_pass_result = Ok;
        SetCalibrationPass(FakePass);
    }
    void TearDown() override {
        SetCalibrationPass(nullptr);
        ResetShadingState();
        unlink(path_.c_str());
    }
    void Setting(uint16_t mode, uint16_t resolution, uint8_t clock = 10) {
        Shared().scan.setup.plan.ChipMode = mode;
        Shared().scan.setup.plan.ChipXResolution = resolution;
        Shared().link.RegisterSet[0].scan_value = clock;
    }
    Result Prepare() {
        Result r =
            PrepareShading(Shared().scan.setup, LocalSetup(), Shared().scan.control, Shading());
        EXPECT_FALSE(Shading().CacheFile.IsOpen());
        return r;
    }
    Bytes File() {
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    void Store(const Bytes& b) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    static uint32_t Le32(const Bytes& b, size_t at) {
        return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
    }
    // The record at `at`: header fields, register block and blocks as the fake pass wrote them.
    void ExpectRecord(const Bytes& f, size_t at, uint16_t mode, uint16_t r, uint8_t clock,
                      uint8_t pattern) {
        bool colour = mode == 4;
        uint32_t b = Block(r), length = (colour ? 6 : 2) * b;
        Bytes header = {uint8_t(mode),
                        0,
                        uint8_t(r),
                        uint8_t(r >> 8),
                        clock,
                        0,
                        0,
                        0,
                        uint8_t(length),
                        uint8_t(length >> 8),
                        uint8_t(length >> 16),
                        0,
                        0,
                        0,
                        0,
                        0};
        ASSERT_GE(f.size(), at + 36 + length);
        EXPECT_EQ(Bytes(f.begin() + at, f.begin() + at + 16), header);
        // Words k: high byte register 0x2C + 2k, low byte 0x2D + 2k, little-endian.
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(f[at + 16 + 2 * k], 0xA0 + 2 * k + 1);
            EXPECT_EQ(f[at + 16 + 2 * k + 1], 0xA0 + 2 * k);
        }
        for (int k = 0; k < 6; ++k) EXPECT_EQ(f[at + 28 + k], 0xA0 + 12 + k);
        EXPECT_EQ(f[at + 34], 0);
        EXPECT_EQ(f[at + 35], 0);
        uint8_t saved = g_pattern;
        g_pattern = pattern;
        int blocks[6] = {0, 1, 2, -1, 4, -1};
        int single[2] = {1, 4};
        for (uint32_t k = 0; k < (colour ? 6u : 2u); ++k) {
            int which = colour ? blocks[k] : single[k];
            for (uint32_t j = 0; j < b; ++j)
                ASSERT_EQ(f[at + 36 + k * b + j], which < 0 ? 0 : BlockByte(which, j))
                    << "block " << k << " byte " << j;
        }
        g_pattern = saved;
    }
    std::string path_;
};

TEST_F(CalibrationCacheTest, FirstCalibrationWritesHeaderRecordAndEndMarker) {
    struct Case {
        uint16_t mode;
        uint16_t resolution;
        size_t size;
    };
    for (Case c : {Case{4, 300, 30728}, Case{2, 300, 10304}, Case{0, 300, 10304},
                   Case{4, 600, 40 + 36 + 12 * 5105 + 16}, Case{2, 150, 10304}}) {
        unlink(path_.c_str());
        g_pass_calls = 0;
        Setting(c.mode, c.resolution);
        ASSERT_EQ(Prepare(), Ok);
        EXPECT_EQ(g_pass_calls, 1);
        Bytes f = File();
        ASSERT_EQ(f.size(), c.size) << c.mode << " " << c.resolution;
        Bytes header(40, 0);
        std::memcpy(&header[0], "BRIXA", 5);
        std::memcpy(&header[10], "KT-30872P", 9);
        std::memcpy(&header[30], "2.05", 4);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 40), header);
        uint16_t r = c.resolution < 300 ? 300 : c.resolution;
        ExpectRecord(f, 40, c.mode, r, 10, 0x10);
        Bytes marker(f.end() - 16, f.end());
        Bytes expected(f.begin() + 40, f.begin() + 56);
        expected[12] = 1;
        EXPECT_EQ(marker, expected);
        struct stat st {};
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ReleaseShadingTables();
    }
}

TEST_F(CalibrationCacheTest, SameKeyLoadsAndAnotherKeyAppends) {
    Setting(4, 300);
    ASSERT_EQ(Prepare(), Ok);
    ReleaseShadingTables();
    g_pattern = 0x55;  // a second measurement would write other blocks
    ASSERT_EQ(Prepare(), Ok);
    EXPECT_EQ(g_pass_calls, 1);
    // Loaded: the tables hold the stored blocks, the register block went into the scan values.
    g_pattern = 0x10;
    for (uint32_t j = 0; j < Block(300); ++j) {
        ASSERT_EQ(Shading().WhiteTables[0][j], BlockByte(0, j));
        ASSERT_EQ(Shading().WhiteTables[2][j], BlockByte(2, j));
        ASSERT_EQ(Shading().DarkTable[j], BlockByte(4, j));
    }
    for (size_t i = 0; i < 18; ++i)
        EXPECT_EQ(Shared().link.RegisterSet[5 + i].scan_value, 0xA0 + i);
    EXPECT_EQ(Shading().ShadingUploadLength, 5104u);
    ReleaseShadingTables();

    Setting(4, 300, 6);  // another clock setting: a new key
    g_pattern = 0x33;
    ASSERT_EQ(Prepare(), Ok);
    EXPECT_EQ(g_pass_calls, 2);
    Bytes f = File();
    ASSERT_EQ(f.size(), 30728u + 36 + 30636);
    ExpectRecord(f, 40, 4, 300, 10, 0x10);
    ExpectRecord(f, 40 + 36 + 30636, 4, 300, 6, 0x33);
    EXPECT_EQ(Le32(f, f.size() - 4), 1u);
    ReleaseShadingTables();

    Setting(0, 300);  // line art: its own two-block record, then loaded from it
    g_pattern = 0x44;
    ASSERT_EQ(Prepare(), Ok);
    ReleaseShadingTables();
    ASSERT_EQ(Prepare(), Ok);
    EXPECT_EQ(g_pass_calls, 3);
    g_pattern = 0x44;
    for (uint32_t j = 0; j < Block(300); ++j) {
        ASSERT_EQ(Shading().WhiteTables[1][j], BlockByte(1, j));
        ASSERT_EQ(Shading().DarkTable[j], BlockByte(4, j));
    }
    f = File();
    ExpectRecord(f, 40 + 2 * (36 + 30636), 0, 300, 10, 0x44);
}

TEST_F(CalibrationCacheTest, HeaderCheck) {
    using namespace std::string_view_literals;
    struct Case {
        size_t offset;
        std::string_view text;  // with its length: some cases hold zero bytes
        size_t field;
        bool matches;
    };
    for (Case c :
         {Case{0, "BRIX"sv, 10, true}, Case{0, ""sv, 10, true}, Case{0, "BRIXAX"sv, 10, false},
          Case{0, "BRIXB"sv, 10, false}, Case{10, "KT-30872PX"sv, 20, false},
          Case{10, "KT-3"sv, 20, true}, Case{30, "2.0"sv, 8, true}, Case{30, "2.06"sv, 8, false},
          Case{0, "BRIXA\0\0\0\0X"sv, 10, true}}) {
        unlink(path_.c_str());
        g_pass_calls = 0;
        Setting(4, 300);
        ASSERT_EQ(Prepare(), Ok);
        ReleaseShadingTables();
        Bytes f = File();
        std::memset(&f[c.offset], 0, c.field);
        std::memcpy(&f[c.offset], c.text.data(), std::min(c.field, c.text.size()));
        f[38] = 7;  // UseCount survives only when the header is kept
        Store(f);
        ASSERT_EQ(Prepare(), Ok);
        ReleaseShadingTables();
        EXPECT_EQ(g_pass_calls, c.matches ? 1 : 2) << c.text;
        Bytes now = File();
        ASSERT_EQ(now.size(), 30728u);
        EXPECT_EQ(now[38], c.matches ? 7 : 0) << c.text;
        Bytes fresh(38, 0);
        std::memcpy(&fresh[0], "BRIXA", 5);
        std::memcpy(&fresh[10], "KT-30872P", 9);
        std::memcpy(&fresh[30], "2.05", 4);
        EXPECT_EQ(Bytes(now.begin(), now.begin() + 38),
                  c.matches ? Bytes(f.begin(), f.begin() + 38) : fresh)
            << c.text;
    }
}

// Files that claim more than they hold: each is rebuilt, nothing is read past its end and no
// table receives more than it holds.
// A well-formed record whose values no calibration gives (every byte of its register block and
// of its measured blocks 0xFF: lights that never come on) is measured again in place, not loaded;
// the records after it stay.
TEST_F(CalibrationCacheTest, ARecordOfImpossibleValuesIsMeasuredAgain) {
    Setting(4, 300);
    ASSERT_EQ(Prepare(), Ok);
    ReleaseShadingTables();
    Setting(2, 300);
    ASSERT_EQ(Prepare(), Ok);
    ReleaseShadingTables();
    Bytes f = File();
    const size_t colour_end = 40 + 36 + 30636;
    std::fill(f.begin() + 40 + 16, f.begin() + colour_end, 0xFF);
    for (uint32_t reserved : {3u, 5u})  // blocks no calibration writes
        std::fill_n(f.begin() + 40 + 36 + reserved * Block(300), Block(300), 0);
    Store(f);
    g_pass_calls = 0;
    g_pattern = 0x66;
    Setting(4, 300);
    ASSERT_EQ(Prepare(), Ok);
    EXPECT_EQ(g_pass_calls, 1);
    ReleaseShadingTables();
    Bytes after = File();
    EXPECT_EQ(after.size(), f.size());
    ExpectRecord(after, 40, 4, 300, 10, 0x66);
    ExpectRecord(after, colour_end, 2, 300, 10, 0x10);
    // A single-channel record with only its green light dark is impossible as well, though the
    // dark red and blue windows of a gray record are normal.
    f = after;
    f[colour_end + 16 + 4] = f[colour_end + 16 + 6],
                        f[colour_end + 16 + 5] = f[colour_end + 16 + 7];
    Store(f);
    g_pattern = 0x77;
    Setting(2, 300);
    ASSERT_EQ(Prepare(), Ok);
    EXPECT_EQ(g_pass_calls, 2);
    ReleaseShadingTables();
    ExpectRecord(File(), colour_end, 2, 300, 10, 0x77);
    cache::RegisterBlock gray{};
    gray.values[4] = 0x00, gray.values[5] = 0x17, gray.values[6] = 0x0A, gray.values[7] = 0x68;
    EXPECT_TRUE(cache::PlausibleRegisterBlock(gray, 2));
    EXPECT_FALSE(cache::PlausibleRegisterBlock(gray, 4));
}

TEST_F(CalibrationCacheTest, DamagedFilesAreRebuilt) {
    struct Case {
        const char* name;
        void (*damage)(Bytes&);
    };
    Case cases[] = {
        {"cut inside the record", [](Bytes& f) { f.resize(5000); }},
        {"no end marker", [](Bytes& f) { f.resize(f.size() - 16); }},
        {"cut inside the header", [](Bytes& f) { f.resize(30); }},
        {"empty", [](Bytes& f) { f.clear(); }},
        {"wild data length",
         [](Bytes& f) { f[48] = 0xF0, f[49] = 0xFF, f[50] = 0xFF, f[51] = 0xFF; }},
        {"length of another key",
         [](Bytes& f) { f[48] = 0xAC, f[49] = 0x77, f[50] = 0, f[51] = 0; }},
        {"small length", [](Bytes& f) { f[48] = 4, f[49] = 0, f[50] = 0, f[51] = 0; }},
        {"odd resolution", [](Bytes& f) { f[42] = 150, f[43] = 0; }},
        {"odd last flag", [](Bytes& f) { f[52] = 2; }},
    };
    for (const Case& c : cases) {
        unlink(path_.c_str());
        g_pass_calls = 0;
        Setting(2, 300, 22);  // the damaged record has another key than the one asked for
        ASSERT_EQ(Prepare(), Ok);
        ReleaseShadingTables();
        Bytes f = File();
        c.damage(f);
        Store(f);
        Setting(4, 300);
        int64_t live = platform::LiveAllocations();
        ASSERT_EQ(Prepare(), Ok) << c.name;
        EXPECT_EQ(g_pass_calls, 2) << c.name;
        EXPECT_EQ(File().size(), 30728u) << c.name;
        ExpectRecord(File(), 40, 4, 300, 10, 0x10);
        ReleaseShadingTables();
        EXPECT_EQ(platform::LiveAllocations(), live) << c.name;
    }
}

TEST_F(CalibrationCacheTest, PlantedEntriesAreNeverFollowedOrTaken) {
    std::string target = test::TempPath("victim");
    { std::ofstream(target) << "precious"; }
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    Setting(4, 300);
    ASSERT_EQ(Prepare(), Ok);
    ReleaseShadingTables();
    struct stat st {};
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(File().size(), 30728u);
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "precious");
    unlink(target.c_str());

    // A FIFO in its place (an open would block on it) is replaced as well.
    unlink(path_.c_str());
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    ASSERT_EQ(Prepare(), Ok);
    ReleaseShadingTables();
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A file of another user is not read, whatever it holds.
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    Bytes good = File();
    good[38] = 42;
    Store(good);
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    g_pass_calls = 0;
    ASSERT_EQ(Prepare(), Ok);
    ReleaseShadingTables();
    EXPECT_EQ(g_pass_calls, 1);
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(File()[38], 0);
}

// Held open by another process: neither read nor replaced; the scan calibrates without it.
TEST_F(CalibrationCacheTest, FileHeldElsewhereIsNeitherReadNorReplaced) {
    Setting(4, 300);
    ASSERT_EQ(Prepare(), Ok);
    ReleaseShadingTables();
    const Bytes before = File();
    platform::File holder;
    ASSERT_TRUE(platform::OpenExisting(path_.c_str(), holder));
    EXPECT_EQ(Prepare(), Ok);
    EXPECT_EQ(g_pass_calls, 2) << "calibrated for this scan";
    EXPECT_EQ(Shading().WhiteTables[0][0], BlockByte(0, 0));
    ReleaseShadingTables();
    EXPECT_EQ(CountCacheUse(Shading()), Ok);  // like a missing file
    holder.Close();
    EXPECT_EQ(File(), before);
}

// What a user who is not root finds at the cache path when it cannot be used: the scan is
// calibrated in memory (the pass runs, its tables are there) and the entry is left as it was.
// As root the child drops to the unprivileged user 65534, since root may replace anything.
TEST_F(CalibrationCacheTest, UnusablePathCalibratesInMemoryAndLeavesItAlone) {
    const std::string dir = test::TempPath("sticky");
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);  // like /tmp: only an owner removes an entry
    struct Case {
        const char* name;
        std::string path;
        bool needs_root;  // a file of another user can only be planted by root
    };
    const Case cases[] = {
        {"another user's file", dir + "/theirs.shd", true},
        {"a directory", dir + "/dir.shd", false},
        {"a missing directory", dir + "/missing/R415VA.shd", false},
    };
    { std::ofstream(cases[0].path) << "someone else's calibration"; }
    ASSERT_EQ(mkdir(cases[1].path.c_str(), 0755), 0);
    const bool root = geteuid() == 0;
    Setting(4, 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        std::snprintf(Shading().CacheFilePath, sizeof Shading().CacheFilePath, "%s",
                      c.path.c_str());
        struct stat before {};
        const bool existed = lstat(c.path.c_str(), &before) == 0;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
            g_pass_calls = 0;
            Result r =
                PrepareShading(Shared().scan.setup, LocalSetup(), Shared().scan.control, Shading());
            const bool tables = Shading().WhiteTables[2] &&
                                Shading().WhiteTables[2][5] == BlockByte(2, 5) &&
                                Shading().DarkTable[7] == BlockByte(4, 7);
            _exit(r != Ok ? 11 : g_pass_calls != 1 ? 12 : !tables ? 13 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "11: failed, 12: no pass, 13: no tables";
        struct stat after {};
        EXPECT_EQ(lstat(c.path.c_str(), &after) == 0, existed);
        if (existed) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_size, before.st_size);
        }
    }
    unlink(cases[0].path.c_str());
    rmdir(cases[1].path.c_str());
    rmdir(dir.c_str());
}

TEST_F(CalibrationCacheTest, UseCountWrapsAndNeedsAFile) {
    EXPECT_EQ(CountCacheUse(Shading()), Ok);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);  // nothing created
    Setting(2, 300);
    ASSERT_EQ(Prepare(), Ok);
    ReleaseShadingTables();
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(CountCacheUse(Shading()), Ok);
        EXPECT_EQ(File()[38], i);
    }
    Bytes f = File();
    f[38] = 255;
    Store(f);
    ASSERT_EQ(CountCacheUse(Shading()), Ok);
    Bytes after = File();
    EXPECT_EQ(after[38], 0);
    after[38] = 255;
    EXPECT_EQ(after, f);  // nothing else changed
    f[3] = 'Z';
    Store(f);
    EXPECT_EQ(CountCacheUse(Shading()), ErrFile);
    EXPECT_EQ(File(), f);
}

TEST_F(CalibrationCacheTest, ForcedRecalibrationRewritesInPlaceAndKeepsLaterRecords) {
    Setting(4, 300);
    ASSERT_EQ(Prepare(), Ok);
    ReleaseShadingTables();
    Setting(2, 600);
    g_pattern = 0x20;
    ASSERT_EQ(Prepare(), Ok);
    ReleaseShadingTables();
    Bytes before = File();
    Shading().ForceRecalibration = true;
    Setting(4, 300);
    g_pattern = 0x77;
    ASSERT_EQ(Prepare(), Ok);
    ReleaseShadingTables();
    EXPECT_EQ(g_pass_calls, 3);
    Bytes after = File();
    ASSERT_EQ(after.size(), before.size());
    ExpectRecord(after, 40, 4, 300, 10, 0x77);
    size_t second = 40 + 36 + 30636;
    EXPECT_TRUE(std::equal(after.begin() + second, after.end(), before.begin() + second));
    ExpectRecord(after, second, 2, 600, 10, 0x20);
}

TEST_F(CalibrationCacheTest, FailuresOfTheCalibrationAndOfAllocation) {
    Setting(4, 300);
    ASSERT_EQ(Prepare(), Ok);
    ReleaseShadingTables();
    Setting(2, 300);
    g_pass_result = ErrNoWhiteSignal;
    EXPECT_EQ(Prepare(), ErrNoWhiteSignal);
    ReleaseShadingTables();
    EXPECT_NE(access(path_.c_str(), F_OK), 0);  // deleted

    g_pass_result = Ok;
    ASSERT_EQ(Prepare(), Ok);
    ReleaseShadingTables();
    Bytes f = File();
    for (uint64_t n = 1; n <= 4; ++n) {
        int64_t live = platform::LiveAllocations();
        platform::FailAllocationAfter(n);
        EXPECT_EQ(Prepare(), ErrNoMemory) << n;
        platform::FailAllocationAfter(0);
        ReleaseShadingTables();
        EXPECT_EQ(platform::LiveAllocations(), live);
        EXPECT_EQ(File(), f);
    }
}

// Reference reduction: word k = mean of words k*f .. k*f+f-1, while k*f < 2553 - f.
Bytes Reduced(const Bytes& table, uint32_t f) {
    Bytes out = table;
    uint32_t words = 2553;
    for (uint32_t k = 0; k * f < words - f; ++k) {
        uint32_t sum = 0;
        for (uint32_t j = 0; j < f; ++j)
            sum += table[2 * (k * f + j)] << 8 | table[2 * (k * f + j) + 1];
        out[2 * k] = uint8_t(sum / f >> 8);
        out[2 * k + 1] = uint8_t(sum / f);
    }
    return out;
}

TEST_F(CalibrationCacheTest, LowResolutionsUseTheReducedTablesOfA300DpiRecord) {
    struct Case {
        uint16_t mode;
        uint16_t resolution;
        uint32_t f;
        uint32_t reduced_words;
        uint32_t upload_length;
    };
    for (Case c :
         {Case{4, 75, 4, 638, 1276}, Case{4, 150, 2, 1276, 2552}, Case{2, 150, 2, 1276, 2552},
          Case{4, 300, 1, 0, 5104}, Case{4, 600, 1, 0, 10208}}) {
        unlink(path_.c_str());
        Setting(c.mode, c.resolution);
        ASSERT_EQ(Prepare(), Ok);
        ReleaseShadingTables();
        ASSERT_EQ(Prepare(), Ok);  // a cache hit
        ShadingProcess& s = Shading();
        EXPECT_EQ(s.ShadingUploadLength, c.upload_length);
        EXPECT_EQ(s.CalibrationResolution, c.resolution < 300 ? 300 : c.resolution);
        uint16_t r = s.CalibrationResolution;
        Bytes stored = File();
        bool colour = c.mode == 4;
        struct T {
            const platform::Buffer& table;
            int block;
        };
        std::vector<T> tables = {{s.WhiteTables[1], colour ? 1 : 0}, {s.DarkTable, colour ? 4 : 1}};
        if (colour)
            tables.push_back({s.WhiteTables[0], 0}), tables.push_back({s.WhiteTables[2], 2});
        for (const T& t : tables) {
            Bytes block(stored.begin() + 76 + t.block * Block(r),
                        stored.begin() + 76 + (t.block + 1) * Block(r));
            Bytes expected = c.f > 1 ? Reduced(block, c.f) : block;
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), t.table.get()))
                << c.resolution;
            if (c.f > 1) {  // the words after the reduced ones keep their values
                EXPECT_EQ(t.table[2 * c.reduced_words], block[2 * c.reduced_words]);
                EXPECT_NE(Bytes(block.begin(), block.begin() + 2 * c.reduced_words),
                          Bytes(t.table.get(), t.table.get() + 2 * c.reduced_words));
            }
        }
        ReleaseShadingTables();
    }
}

}  // namespace
}  // namespace kt
