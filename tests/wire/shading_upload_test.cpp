// The shading tables a scan start puts into the chip, checked in the virtual scanner's memories
// against the calibration record they come from: each table from the entry where the scan window
// begins (a window that starts away from the left edge), to every bank in colour, to bank 2 only
// (dark table and the channel 1 white table) in the single-channel modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "initialized_scanner.h"
#include "ktscan/ktscan.h"
#include "link/chip_memory.h"
#include "shading/shading_state.h"
#include "state/shared_state.h"

namespace kt {
namespace {

using Bytes = std::vector<uint8_t>;

struct UploadCase {
    const char* name;
    uint8_t mode;
    uint16_t left, width;
    uint8_t clock;           // the record's clock setting
    uint16_t upload_offset;  // table entry of the window's first pixel
};

// Neither window is widened, so its first pixel is its left edge at 300 dpi.
const UploadCase kUploadCases[] = {
    {"Colour", 4, 1200, 1400, 6, 600},
    {"Gray", 2, 1000, 4000, 10, 500},
};

constexpr uint32_t kBlockBytes = 5106;          // one table of a 300-dpi record
constexpr uint32_t kLineTableBytes = 2 * 2552;  // the table bytes of a whole line

class ShadingUploadTest : public test::InitializedScannerTest {
  protected:
    void Scan(const UploadCase& c) {
        ScanParameter p{};
        ASSERT_EQ(ResetScanner(&p), 1);
        p.Mode = c.mode;
        p.BitDepth = c.mode == 4 ? 24 : 8;
        p.XResolution = 300;
        p.YResolution = 300;
        p.Left = c.left;
        p.Top = 1200;
        p.Width = c.width;
        p.Height = 20;
        ASSERT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
        DataStatus ds{};
        ASSERT_EQ(GetDataStatus(&ds), 1);
        ASSERT_EQ(StartScan(), 1) << Process().LastError.load();
        EXPECT_EQ(Shading().ShadingUploadOffset, c.upload_offset);
        Bytes image(ds.TotalBytes);
        EXPECT_EQ(ReadScan(0, image.data(), ds.TotalBytes), 1) << Process().LastError.load();
        EXPECT_EQ(StopScan(), 1);
    }
    Bytes Block(uint8_t kind, uint8_t channel, uint8_t clock) {
        Bytes b(kBlockBytes);
        EXPECT_EQ(GetShadingData(b.data(), kind, channel, 300, kBlockBytes, clock), 1)
            << Process().LastError.load();
        return b;
    }
    Bytes Memory(int bank, int kind) {
        Trace();  // everything sent has been handled
        return Sim().Memory(bank, kind);
    }
};

TEST_F(ShadingUploadTest, TablesFromTheWindowsFirstEntryIntoTheBanksOfTheMode) {
    for (const UploadCase& c : kUploadCases) {
        SCOPED_TRACE(c.name);
        Scan(c);  // calibrates the setting into the cache file
        // A pattern in every shading memory: what the upload leaves alone keeps it.
        const Bytes pattern(kBlockBytes, 0x5A);
        for (uint8_t bank = 0; bank < 3; ++bank)
            for (uint8_t kind = 0; kind < 2; ++kind) {
                uint8_t k = kind;
                ASSERT_EQ(WriteChannelMemory(bank, pattern.data(), kBlockBytes, k), Ok);
            }
        Bytes before[3][2];
        for (int bank = 0; bank < 3; ++bank)
            for (int kind = 0; kind < 2; ++kind) before[bank][kind] = Memory(bank, kind);
        Scan(c);  // loads the record: nothing but the upload writes the shading memories

        const bool colour = c.mode == 4;
        const uint32_t from = 2u * c.upload_offset, n = kLineTableBytes - from;
        // The record's dark table (one for all channels) and white tables, as the cache holds
        // them; a colour record's dark table is its channel 2 dark block.
        const Bytes dark = Block(0, colour ? 2 : 1, c.clock);
        for (int bank = 0; bank < 3; ++bank) {
            SCOPED_TRACE(bank);
            const Bytes got_dark = Memory(bank, 0), got_white = Memory(bank, 1);
            ASSERT_GE(got_dark.size(), n);
            ASSERT_GE(got_white.size(), n);
            if (!colour && bank != 2) {
                EXPECT_EQ(got_dark, before[bank][0]) << "a single-channel scan wrote this bank";
                EXPECT_EQ(got_white, before[bank][1]) << "a single-channel scan wrote this bank";
                continue;
            }
            const Bytes white = Block(1, colour ? uint8_t(bank + 1) : 2, c.clock);
            EXPECT_TRUE(std::equal(got_dark.begin(), got_dark.begin() + n, dark.begin() + from))
                << "dark table not from entry " << c.upload_offset;
            EXPECT_TRUE(std::equal(got_white.begin(), got_white.begin() + n, white.begin() + from))
                << "white table not from entry " << c.upload_offset;
        }
    }
}

}  // namespace
}  // namespace kt
