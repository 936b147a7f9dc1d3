// The reader thread keeps the chip's buffer from filling while a page streams: on the virtual
// scanner no page at any resolution is held by the buffer limit before its last line is made
// (a stop-start under the glass shows as a band on paper). A hold after the page's last line
// (the tail of a scan near the far end waits for one) does not count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/shared_state.h"
#include "initialized_scanner.h"
#include "ktscan/ktscan.h"

namespace kt {
namespace {

struct Page {
    const char* name;
    uint8_t mode;  // 0 line art, 2 gray, 4 colour
    uint16_t res;
    uint16_t top, height;  // 600-dpi lines; the full width of the glass
};

// Full-width pages: the fastest data each resolution makes. The last runs to the far end.
constexpr Page kPages[] = {
    {"colour 75", 4, 75, 600, 2400},     {"colour 150", 4, 150, 600, 1800},
    {"colour 300", 4, 300, 600, 1200},   {"colour 600", 4, 600, 600, 900},
    {"gray 600", 2, 600, 600, 1200},     {"gray 150", 2, 150, 600, 2400},
    {"line art 600", 0, 600, 600, 1200}, {"colour 600, whole page", 4, 600, 0, 7016},
};

class CarriageHoldTest : public test::InitializedScannerTest {};

TEST_F(CarriageHoldTest, NoPageIsHeldByTheChipBufferBeforeItsLastLine) {
    std::vector<uint8_t> block(1 << 20);
    for (const Page& page : kPages) {
        SCOPED_TRACE(page.name);
        ScanParameter p{};
        ASSERT_EQ(ResetScanner(&p), 1);
        p.Mode = page.mode;
        p.BitDepth = page.mode == 0 ? 1 : page.mode == 2 ? 8 : 24;
        p.XResolution = p.YResolution = page.res;
        p.Left = 0;
        p.Top = page.top;
        p.Width = 5104;
        p.Height = page.height;
        ASSERT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
        DataStatus ds{};
        ASSERT_EQ(GetDataStatus(&ds), 1);
        const uint64_t pageBytes = Shared().scan.setup.plan.ChipTotalBytes;
        ASSERT_EQ(StartScan(), 1) << Process().LastError.load();
        for (uint64_t done = 0; done < ds.TotalBytes;) {
            uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>(block.size(), ds.TotalBytes - done));
            ASSERT_EQ(ReadScan(0, block.data(), n), 1) << Process().LastError.load();
            done += n;
        }
        const ktsim::VirtualScanner::CarriageHolds holds = Sim().CaptureHolds();
        EXPECT_EQ(StopScan(), 1);
        EXPECT_TRUE(holds.count == 0 || holds.first_at_bytes >= pageBytes)
            << holds.count << " holds, the first after " << holds.first_at_bytes << " of "
            << pageBytes << " bytes";
    }
}

}  // namespace
}  // namespace kt
