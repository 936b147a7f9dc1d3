// Scan programming: requests through SetScanParameter against the scan plan and the prepared
// register bank. Expected values are worked out by hand from the geometry rules (variant A
// table, sensor start 75, no scan origin offset, chip revision flag 1, register 0x51 at 0xFC).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "control/power_up.h"
#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "link/registers.h"
#include "link/usb_link.h"
#include "platform/clock.h"
#include "scan_record.h"
#include "scripted_device.h"
#include "state/shared_state.h"

namespace kt {
namespace {

// Positions and sizes are in 1/600 inch whatever the resolution: a width of 5104 at 300 dpi is
// 2552 pixels. Some tests fill this by position, so the order of the members must stay x, y, left,
// top, width, height, mode, depth.
struct Request {
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t left = 0;
    uint16_t top = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t mode = 0;
    uint8_t depth = 0;
    uint16_t flags = 0;
};

// The rows use designated initialisers, which must follow the order of declaration; a new field
// has to be named in the rows at its place here.
struct Expect {
    // The mode the chip runs in, which need not be the requested one: 4 for colour and for small
    // gray or line art scanned as colour, 2 for gray and for line art packed by the host, 0 where
    // the chip delivers bits itself.
    uint16_t chip_mode = 0;
    // 1 where gray and 2 where line art is scanned in chip mode 4; 0 where no such conversion is
    // needed.
    uint8_t colour_conversion = 0;
    // 3 where line art is scanned as gray in chip mode 2; 0 where the chip sends bits or the
    // colour conversion does the work.
    uint8_t line_conversion = 0;
    // Equal to the requested y except in mode 5, where 300 is scanned at 600 and resampled.
    uint16_t chip_y = 0;
    // The data of one chip line plus 2 bytes: 5104 pixels give 5106, and 632 pixels as bits give
    // 79 + 2 = 81. In chip mode 4 a chip line holds one colour, so 2552 colour pixels also give
    // 2554.
    uint16_t chip_line_bytes = 0;
    // Extra chip lines beyond the image, in proportion to the vertical resolution: 32 at 600 dpi
    // in gray, three times that in chip mode 4. FarEndExtension adds more: its start is 136 steps
    // of 1/1200 inch early, which is 34 lines at 300 dpi, so 48 + 3 x 34 = 150.
    uint16_t skip = 0;
    // The image lines at the chip's resolution, times 3 in chip mode 4, plus the skipped ones: 3 x
    // 7016 + 96 = 21144 for the full colour page, 3 x 600 + 96 = 1896 for mode 5.
    uint32_t chip_lines = 0;
    // Chip line bytes times chip lines, for example 5106 x 632 = 3226992.
    uint32_t total = 0;
    // An odd width of 5103 is scanned as 5104 and one pixel is dropped: 1 where the left edge is
    // even, 2 where it is odd.
    uint8_t width_adjust = 0;
    // Set where the host gets a crop of the chip's line, described by the window fields. A
    // full-width row can have it too: 638 pixels of line art at 75 dpi are cut to 632, a multiple
    // of 8.
    uint8_t widened = 0;
    // The width at the requested resolution; line art is rounded down to whole bytes of pixels. A
    // width of 100 at 150 dpi is 25 pixels in colour but 24 in line art.
    uint16_t window_pixels = 0;
    // Pixels from the start of the chip's line to the host's first one. For the narrow row at the
    // right: the request ends at 5100, the widened line starts at 5100 - 2880 = 2220, and 5000 / 4
    // - 2220 / 4 = 695.
    uint16_t window_offset = 0;
    // The window in the chip's format, not the host's: 632 pixels are 1896 bytes in chip mode 4,
    // even for line art, and 79 bytes when the chip sends bits.
    uint16_t window_bytes = 0;
    uint16_t chip_offset = 0;
    // The request's left edge on a widened line. It stays 0 for Gray600OddWidthLeft although that
    // request starts at 1.
    uint16_t chip_left = 0;
    // In 1/1200 inch: 248 plus twice the top, so a top of 6000 gives 12248. FarEndExtension would
    // come to 14248 and is held back to 14112; the 136 steps are made up in skipped lines.
    uint16_t start_distance = 0;
    // Set once top plus height reaches 6516: 6000 + 515 stays below, 6000 + 516 sets it.
    uint8_t near_far_end = 0;
    uint16_t tail_wait = 0;
    // Set by the 75 x 75 colour row and by the row with flags 0xC000. It goes with other values in
    // r50 and r57 and with another rule for the phase.
    uint8_t alt_motor = 0;
    // The chip line without its 2 extra bytes, times 3 in chip mode 4 because three chip lines
    // make one colour line: 3 x 638 = 1914. With an odd width the dropped pixel is already taken
    // off.
    uint16_t plan_line_bytes = 0;
    // The height at the requested resolution: 8 at 300 dpi is 4 lines. In mode 5 these are the
    // lines after resampling, half of those scanned.
    uint32_t plan_lines = 0;
    // registers (scan values)
    uint8_t r08 = 0;
    // Follows the horizontal resolution, 0x18 at 600, 0x1A at 300, 0x1C at 150 and 0x1E at 75,
    // except where the chip sends bits (0x06).
    uint8_t r09 = 0;
    // 5306, or 6074 for 75 dpi in chip mode 4. The step period and the phase are derived from it.
    uint16_t line_period = 0;
    // The sensor start 75 plus the left edge of the line the chip reads, in 1/600 inch; after
    // widening that is 75 + 2220 = 2295, not the request's own edge.
    uint16_t window_start = 0;
    uint16_t window_end = 0;
    uint8_t r26 = 0;
    uint8_t r29 = 0;
    // Expected in all three gain registers: 1 at 600 dpi across, 6 at the lower resolutions.
    uint8_t gain = 0;
    uint8_t r4e = 0;
    uint8_t r50 = 0;
    uint8_t r57 = 0;
    // Line clocks, (line period + 6) and three times that in chip mode 4, scaled by chip_y / 4800:
    // 3 x 5312 x 600 / 4800 = 1992, and 5312 x 300 / 4800 = 332.
    uint16_t step_period = 0;
    // Four times the step period, for example 4 x 1992 = 7968. With the alternative motor setting
    // it is the full line clocks instead: 3 x 6080 = 18240 at 75 dpi.
    uint16_t phase = 0;
    // data status
    uint32_t status_line_bytes = 0;
    uint32_t status_lines = 0;
};

struct Case {
    // Shown in failure traces and also used as a key: AFreshSectionKeepsTheFlagsOfTheRecord looks
    // rows up by this text, so a renamed row must be renamed there as well.
    const char* name;
    Request req;
    Expect e;
};

// Every row names its non-zero expectations; a field left out is expected to be 0.
// clang-format off
const Case kCases[] = {
    {"Colour600FullPage",
     {.x = 600, .y = 600, .width = 5104, .height = 7016, .mode = 4, .depth = 24},
     {.chip_mode = 4, .chip_y = 600,
      .chip_line_bytes = 5106, .skip = 96, .chip_lines = 21144, .total = 107961264u,
      .start_distance = 248, .near_far_end = 1, .tail_wait = 3000,
      .plan_line_bytes = 15312, .plan_lines = 7016,
      .r08 = 10, .r09 = 0x18, .line_period = 5306, .window_start = 75, .window_end = 5179,
      .r26 = 0x15, .r29 = 2, .gain = 1, .r4e = 140, .r50 = 0x3F, .r57 = 0x1F,
      .step_period = 1992, .phase = 7968,
      .status_line_bytes = 15312, .status_lines = 7016}},
    {"Gray600OddWidthRight",
     {.x = 600, .y = 600, .width = 5103, .height = 600, .mode = 2, .depth = 8},
     {.chip_mode = 2, .chip_y = 600,
      .chip_line_bytes = 5106, .skip = 32, .chip_lines = 632, .total = 3226992u,
      .width_adjust = 1,
      .start_distance = 248,
      .plan_line_bytes = 5103, .plan_lines = 600,
      .r08 = 10, .r09 = 0x18, .line_period = 5306, .window_start = 75, .window_end = 5179,
      .r26 = 0x14, .r29 = 3, .gain = 1, .r4e = 140, .r50 = 0x3F, .r57 = 0x1F,
      .step_period = 664, .phase = 2656,
      .status_line_bytes = 5103, .status_lines = 600}},
    {"Gray600OddWidthLeft",
     {.x = 600, .y = 600, .left = 1, .width = 5103, .height = 600, .mode = 2, .depth = 8},
     {.chip_mode = 2, .chip_y = 600,
      .chip_line_bytes = 5106, .skip = 32, .chip_lines = 632, .total = 3226992u,
      .width_adjust = 2,
      .start_distance = 248,
      .plan_line_bytes = 5103, .plan_lines = 600,
      .r08 = 10, .r09 = 0x18, .line_period = 5306, .window_start = 75, .window_end = 5179,
      .r26 = 0x14, .r29 = 3, .gain = 1, .r4e = 140, .r50 = 0x3F, .r57 = 0x1F,
      .step_period = 664, .phase = 2656,
      .status_line_bytes = 5103, .status_lines = 600}},
    {"LineArt300",
     {.x = 300, .y = 300, .width = 5104, .height = 600, .depth = 1},
     {.chip_mode = 2, .line_conversion = 3, .chip_y = 300,
      .chip_line_bytes = 2554, .skip = 16, .chip_lines = 316, .total = 807064u,
      .start_distance = 248,
      .plan_line_bytes = 2552, .plan_lines = 300,
      .r08 = 10, .r09 = 0x1A, .line_period = 5306, .window_start = 75, .window_end = 5179,
      .r26 = 0x14, .r29 = 3, .gain = 6, .r4e = 143, .r50 = 0x3F, .r57 = 0x2C,
      .step_period = 332, .phase = 1328,
      .status_line_bytes = 319, .status_lines = 300}},
    {"LineArt75x300ChipBits",
     {.x = 75, .y = 300, .width = 5104, .height = 600, .depth = 1},
     {.chip_y = 300,
      .chip_line_bytes = 81, .skip = 16, .chip_lines = 316, .total = 25596u,
      .widened = 1, .window_pixels = 632, .window_bytes = 79,
      .start_distance = 248, .tail_wait = 2000,
      .plan_line_bytes = 79, .plan_lines = 300,
      .r08 = 10, .r09 = 0x06, .line_period = 5306, .window_start = 75, .window_end = 5179,
      .r26 = 0x14, .r29 = 3, .gain = 6, .r4e = 12, .r50 = 0x3F, .r57 = 0x2C,
      .step_period = 332, .phase = 1328,
      .status_line_bytes = 79, .status_lines = 300}},
    {"LineArt150PackedWidened",
     {.x = 150, .y = 300, .width = 100, .height = 600, .depth = 1},
     {.chip_mode = 2, .line_conversion = 3, .chip_y = 300,
      .chip_line_bytes = 1278, .skip = 16, .chip_lines = 316, .total = 403848u,
      .widened = 1, .window_pixels = 24, .window_bytes = 24,
      .start_distance = 248, .tail_wait = 3000,
      .plan_line_bytes = 1276, .plan_lines = 300,
      .r08 = 22, .r09 = 0x1C, .line_period = 5306, .window_start = 75, .window_end = 5179,
      .r26 = 0x14, .r29 = 3, .gain = 6, .r4e = 145, .r50 = 0x3F, .r57 = 0x2C,
      .step_period = 332, .phase = 1328,
      .status_line_bytes = 3, .status_lines = 300}},
    {"LineArt75x150AsColour",
     {.x = 75, .y = 150, .width = 5104, .height = 600, .depth = 1},
     {.chip_mode = 4, .colour_conversion = 2, .chip_y = 150,
      .chip_line_bytes = 640, .skip = 24, .chip_lines = 474, .total = 303360u,
      .widened = 1, .window_pixels = 632, .window_bytes = 1896,
      .start_distance = 248, .tail_wait = 2000,
      .plan_line_bytes = 1914, .plan_lines = 150,
      .r08 = 10, .r09 = 0x1E, .line_period = 6074, .window_start = 75, .window_end = 5179,
      .r26 = 0x15, .r29 = 2, .gain = 6, .r4e = 47, .r50 = 0x3F, .r57 = 0x1F,
      .step_period = 570, .phase = 2280,
      .status_line_bytes = 79, .status_lines = 150}},
    {"Colour300NarrowWidened",
     {.x = 300, .y = 300, .width = 600, .height = 600, .mode = 4, .depth = 24},
     {.chip_mode = 4, .chip_y = 300,
      .chip_line_bytes = 722, .skip = 48, .chip_lines = 948, .total = 684456u,
      .widened = 1, .window_pixels = 300, .window_bytes = 900,
      .start_distance = 248, .tail_wait = 2000,
      .plan_line_bytes = 2160, .plan_lines = 300,
      .r08 = 6, .r09 = 0x1A, .line_period = 5306, .window_start = 75, .window_end = 1515,
      .r26 = 0x15, .r29 = 2, .gain = 6, .r4e = 146, .r50 = 0x3F, .r57 = 0x1F,
      .step_period = 996, .phase = 3984,
      .status_line_bytes = 900, .status_lines = 300}},
    {"Colour150OddNarrowAtRight",
     {.x = 150, .y = 150, .left = 5000, .width = 100, .height = 8, .mode = 4, .depth = 24},
     {.chip_mode = 4, .chip_y = 150,
      .chip_line_bytes = 722, .skip = 24, .chip_lines = 30, .total = 21660u,
      .widened = 1,
      .window_pixels = 25, .window_offset = 695, .window_bytes = 75, .chip_offset = 695,
      .chip_left = 5000, .start_distance = 248, .tail_wait = 2000,
      .plan_line_bytes = 2160, .plan_lines = 2,
      .r08 = 6, .r09 = 0x1C, .line_period = 5306, .window_start = 2295, .window_end = 5175,
      .r26 = 0x15, .r29 = 2, .gain = 6, .r4e = 11, .r50 = 0x3F, .r57 = 0x1F,
      .step_period = 498, .phase = 1992,
      .status_line_bytes = 75, .status_lines = 2}},
    {"Gray150x150AsColour",
     {.x = 150, .y = 150, .width = 5104, .height = 600, .mode = 2, .depth = 8},
     {.chip_mode = 4, .colour_conversion = 1, .chip_y = 150,
      .chip_line_bytes = 1278, .skip = 24, .chip_lines = 474, .total = 605772u,
      .start_distance = 248,
      .plan_line_bytes = 3828, .plan_lines = 150,
      .r08 = 6, .r09 = 0x1C, .line_period = 5306, .window_start = 75, .window_end = 5179,
      .r26 = 0x15, .r29 = 2, .gain = 6, .r4e = 145, .r50 = 0x3F, .r57 = 0x1F,
      .step_period = 498, .phase = 1992,
      .status_line_bytes = 1276, .status_lines = 150}},
    {"Gray150x300StaysGray",
     {.x = 150, .y = 300, .width = 5104, .height = 600, .mode = 2, .depth = 8},
     {.chip_mode = 2, .chip_y = 300,
      .chip_line_bytes = 1278, .skip = 16, .chip_lines = 316, .total = 403848u,
      .start_distance = 248, .tail_wait = 3000,
      .plan_line_bytes = 1276, .plan_lines = 300,
      .r08 = 22, .r09 = 0x1C, .line_period = 5306, .window_start = 75, .window_end = 5179,
      .r26 = 0x14, .r29 = 3, .gain = 6, .r4e = 145, .r50 = 0x3F, .r57 = 0x2C,
      .step_period = 332, .phase = 1328,
      .status_line_bytes = 1276, .status_lines = 300}},
    {"Colour75x75AltMotor",
     {.x = 75, .y = 75, .width = 5104, .height = 600, .mode = 4, .depth = 24},
     {.chip_mode = 4, .chip_y = 75,
      .chip_line_bytes = 640, .skip = 12, .chip_lines = 237, .total = 151680u,
      .start_distance = 248, .alt_motor = 1,
      .plan_line_bytes = 1914, .plan_lines = 75,
      .r08 = 10, .r09 = 0x1E, .line_period = 6074, .window_start = 75, .window_end = 5179,
      .r26 = 0x15, .r29 = 2, .gain = 6, .r4e = 47, .r50 = 0x20, .r57 = 0x33,
      .step_period = 285, .phase = 18240,
      .status_line_bytes = 1914, .status_lines = 75}},
    {"Mode5At300",
     {.x = 300, .y = 300, .width = 5104, .height = 600, .mode = 5, .depth = 24},
     {.chip_mode = 4, .chip_y = 600,
      .chip_line_bytes = 2554, .skip = 96, .chip_lines = 1896, .total = 4842384u,
      .start_distance = 248,
      .plan_line_bytes = 7656, .plan_lines = 300,
      .r08 = 10, .r09 = 0x1A, .line_period = 5306, .window_start = 75, .window_end = 5179,
      .r26 = 0x15, .r29 = 2, .gain = 6, .r4e = 143, .r50 = 0x3F, .r57 = 0x1F,
      .step_period = 1992, .phase = 7968,
      .status_line_bytes = 7656, .status_lines = 300}},
    {"Gray1200FlagsAltMotor",
     {.x = 600, .y = 1200, .width = 5104, .height = 600, .mode = 2, .depth = 8, .flags = 0xC000},
     {.chip_mode = 2, .chip_y = 1200,
      .chip_line_bytes = 5106, .skip = 64, .chip_lines = 1264, .total = 6453984u,
      .start_distance = 248, .alt_motor = 1,
      .plan_line_bytes = 5104, .plan_lines = 1200,
      .r08 = 10, .r09 = 0x18, .line_period = 5306, .window_start = 75, .window_end = 5179,
      .r26 = 0x14, .r29 = 3, .gain = 1, .r4e = 140, .r50 = 0x20, .r57 = 0x33,
      .step_period = 1328, .phase = 5312,
      .status_line_bytes = 5104, .status_lines = 1200}},
    {"FarEndBoundaryBelow",
     {.x = 600, .y = 600, .top = 6000, .width = 5104, .height = 515, .mode = 2, .depth = 8},
     {.chip_mode = 2, .chip_y = 600,
      .chip_line_bytes = 5106, .skip = 32, .chip_lines = 547, .total = 2792982u,
      .start_distance = 12248,
      .plan_line_bytes = 5104, .plan_lines = 515,
      .r08 = 10, .r09 = 0x18, .line_period = 5306, .window_start = 75, .window_end = 5179,
      .r26 = 0x14, .r29 = 3, .gain = 1, .r4e = 140, .r50 = 0x3F, .r57 = 0x1F,
      .step_period = 664, .phase = 2656,
      .status_line_bytes = 5104, .status_lines = 515}},
    {"FarEndBoundaryAt",
     {.x = 600, .y = 600, .top = 6000, .width = 5104, .height = 516, .mode = 2, .depth = 8},
     {.chip_mode = 2, .chip_y = 600,
      .chip_line_bytes = 5106, .skip = 32, .chip_lines = 548, .total = 2798088u,
      .start_distance = 12248, .near_far_end = 1, .tail_wait = 2000,
      .plan_line_bytes = 5104, .plan_lines = 516,
      .r08 = 10, .r09 = 0x18, .line_period = 5306, .window_start = 75, .window_end = 5179,
      .r26 = 0x14, .r29 = 3, .gain = 1, .r4e = 140, .r50 = 0x3F, .r57 = 0x1F,
      .step_period = 664, .phase = 2656,
      .status_line_bytes = 5104, .status_lines = 516}},
    {"FarEndExtension",
     {.x = 75, .y = 300, .top = 7000, .width = 64, .height = 8, .mode = 4, .depth = 24},
     {.chip_mode = 4, .chip_y = 300,
      .chip_line_bytes = 640, .skip = 150, .chip_lines = 162, .total = 103680u,
      .widened = 1, .window_pixels = 8, .window_bytes = 24,
      .start_distance = 14112, .near_far_end = 1, .tail_wait = 2000,
      .plan_line_bytes = 1914, .plan_lines = 4,
      .r08 = 10, .r09 = 0x1E, .line_period = 6074, .window_start = 75, .window_end = 5179,
      .r26 = 0x15, .r29 = 2, .gain = 6, .r4e = 47, .r50 = 0x3F, .r57 = 0x1F,
      .step_period = 1140, .phase = 4560,
      .status_line_bytes = 24, .status_lines = 4}},
};
// clang-format on

uint8_t ScanValue(uint8_t r) {
    // A register absent from the bank reads as 0xEE, a value that no row expects, so the
    // comparison fails instead of the test crashing.
    RegisterSetEntry* e = FindRegisterSetEntry(r);
    return e ? e->scan_value : 0xEE;
}
// Register pairs hold the high byte at the lower address: 0x14 in 0x20 and 0xBA in 0x21 read as
// 5306.
uint16_t ScanValue16(uint8_t high) {
    return static_cast<uint16_t>(ScanValue(high) << 8 | ScanValue(static_cast<uint8_t>(high + 1)));
}

// Sets up a powered-up scan state for variant A and a chip that is initialised with its carriage
// at home. The tests send a request through SetScanParameter and then look at the shared plan, the
// register bank and, where it matters, the writes that reached the device.
class ProgramScanTable : public ::testing::Test {
  protected:
    void SetUp() override {
        test::ResetDriverState();
        platform::UseVirtualClock(true);
        // The variant is chosen before ResetScanState fills the scan state; a test that changes it
        // has to call ResetScanState again.
        Process().control.ModelVariant = 1;
        ResetScanState();
        ASSERT_TRUE(OpenScannerDevice(dev.Path().c_str()));
        dev.SetRegister(0x76, 0x08);  // initialised chip
        dev.SetRegister(0x02, 0x01);  // carriage at home
    }
    // Leaves the threshold to ScanRecord's default; a test that needs a certain one sets it in the
    // returned record.
    ScanParameter Record(const Request& r) {
        return test::ScanRecord({.mode = r.mode,
                                 .xres = r.x,
                                 .yres = r.y,
                                 .left = r.left,
                                 .top = r.top,
                                 .width = r.width,
                                 .height = r.height,
                                 .depth = r.depth,
                                 .flags = r.flags});
    }
    test::ScriptedDevice dev;
};

TEST_F(ProgramScanTable, PlanAndBankFollowTheRequest) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The loop never stops a scan, so the open count and the ownership left by one row are
        // cleared before the next request.
        Shared().ScanOpenCount.store(0);
        Process().ScanOwner = false;
        ScanParameter p = Record(c.req);
        ASSERT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
        const ScanPlan& plan = Shared().scan.setup.plan;
        const Expect& e = c.e;
        EXPECT_EQ(plan.ChipMode, e.chip_mode);
        EXPECT_EQ(Shared().scan.setup.request.ColourConversion, e.colour_conversion);
        EXPECT_EQ(plan.LineConversion, e.line_conversion);
        // Compared with the request itself because the horizontal resolution is passed on
        // unchanged in every row, also in mode 5.
        EXPECT_EQ(plan.ChipXResolution, c.req.x);
        EXPECT_EQ(plan.ChipYResolution, e.chip_y);
        EXPECT_EQ(plan.ChipLineBytes, e.chip_line_bytes);
        EXPECT_EQ(plan.SkipLines, e.skip);
        EXPECT_EQ(plan.ChipLines, e.chip_lines);
        EXPECT_EQ(plan.ChipTotalBytes, e.total);
        // Nothing has been read yet, so the count of bytes still to come starts at the full total.
        EXPECT_EQ(plan.BytesToRead, e.total);
        EXPECT_EQ(plan.WidthAdjust, e.width_adjust);
        EXPECT_EQ(plan.Widened, e.widened);
        EXPECT_EQ(plan.WindowPixels, e.window_pixels);
        EXPECT_EQ(plan.WindowOffset, e.window_offset);
        EXPECT_EQ(plan.WindowBytes, e.window_bytes);
        // This offset is kept per process, while the plan checked around it lies in the shared
        // state; both must agree on the crop.
        EXPECT_EQ(Process().setup.WindowChipOffset, e.chip_offset);
        EXPECT_EQ(plan.ChipLeft, e.chip_left);
        EXPECT_EQ(plan.StartDistance, e.start_distance);
        EXPECT_EQ(plan.NearFarEnd, e.near_far_end);
        EXPECT_EQ(plan.TailWait, e.tail_wait);
        EXPECT_EQ(plan.AltMotor, e.alt_motor);
        EXPECT_EQ(plan.PlanLineBytes, e.plan_line_bytes);
        EXPECT_EQ(plan.PlanLines, e.plan_lines);
        EXPECT_EQ(plan.RingBudget, 4194304u);
        EXPECT_EQ(plan.SingleChannelIndex, 2);
        EXPECT_EQ(ScanValue(0x08), e.r08);
        EXPECT_EQ(ScanValue(0x09), e.r09);
        EXPECT_EQ(ScanValue16(0x20), e.line_period);
        EXPECT_EQ(ScanValue16(0x22), e.window_start);
        EXPECT_EQ(ScanValue16(0x24), e.window_end);
        EXPECT_EQ(ScanValue(0x26), e.r26);
        EXPECT_EQ(ScanValue(0x29), e.r29);
        for (uint8_t r = 0x3B; r <= 0x3D; ++r) EXPECT_EQ(ScanValue(r), e.gain) << int(r);
        EXPECT_EQ(ScanValue(0x4E), e.r4e);
        EXPECT_EQ(ScanValue(0x50), e.r50);
        EXPECT_EQ(ScanValue(0x57), e.r57);
        EXPECT_EQ(ScanValue16(0x46), e.step_period);
        // The step period is programmed twice, in 0x46/0x47 and in 0x48/0x49, and the two must
        // stay equal.
        EXPECT_EQ(ScanValue16(0x48), e.step_period);
        EXPECT_EQ(ScanValue16(0x52), e.phase);
        DataStatus st{};
        ASSERT_EQ(GetDataStatus(&st), 1);
        EXPECT_EQ(st.LineBytes, e.status_line_bytes);
        EXPECT_EQ(st.Lines, e.status_lines);
        EXPECT_EQ(st.TotalBytes, e.status_line_bytes * e.status_lines);
    }
}

// A section no process has powered the chip up on: the first SetScanParameter gives the scan
// state its power-up contents itself and keeps the flags it derived from the record (line art
// and its threshold, the vertical resampling of mode 5, the colour conversion of small gray and
// line art), so the plan comes out as on a powered-up section. The motor timing differs (no
// chip revision read yet) and is not compared.
TEST_F(ProgramScanTable, AFreshSectionKeepsTheFlagsOfTheRecord) {
    // One row for each kind of derived flag, and a plain colour page that must come out with none
    // set. Each name has to exist in kCases, since the search result is used directly.
    for (const char* name : {"LineArt300", "Gray150x150AsColour", "LineArt75x150AsColour",
                             "Mode5At300", "Colour600FullPage"}) {
        SCOPED_TRACE(name);
        const Case& c = *std::find_if(std::begin(kCases), std::end(kCases), [&](const Case& k) {
            return std::strcmp(k.name, name) == 0;
        });
        // Undoes the fixture's setup. ResetScanState is left out on purpose here, so the bank is
        // still empty when SetScanParameter is called.
        test::ResetDriverState();
        platform::UseVirtualClock(true);
        Process().control.ModelVariant = 1;
        ASSERT_TRUE(OpenScannerDevice(dev.Path().c_str()));
        // Guards the premise: with a bank already filled, the path that supplies the power-up
        // contents would not be tested.
        ASSERT_TRUE(RegisterSetEntries().empty());
        ScanParameter p = Record(c.req);
        // Set in every row but compared only for line art, the requests with mode 0.
        p.Threshold = 77;
        ASSERT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
        const ScanRequest& request = Shared().scan.setup.request;
        EXPECT_EQ(request.LineArt, c.req.mode == 0 ? 1 : 0);
        if (c.req.mode == 0) {
            EXPECT_EQ(request.ThresholdLevel, 77);
        }
        EXPECT_EQ(request.ResampleVertical, c.req.mode == 5 ? 1 : 0);
        const ScanPlan& plan = Shared().scan.setup.plan;
        const Expect& e = c.e;
        EXPECT_EQ(request.ColourConversion, e.colour_conversion);
        EXPECT_EQ(plan.ChipMode, e.chip_mode);
        EXPECT_EQ(plan.LineConversion, e.line_conversion);
        EXPECT_EQ(plan.ChipYResolution, e.chip_y);
        EXPECT_EQ(plan.ChipLineBytes, e.chip_line_bytes);
        EXPECT_EQ(plan.ChipTotalBytes, e.total);
        EXPECT_EQ(plan.PlanLineBytes, e.plan_line_bytes);
        EXPECT_EQ(plan.PlanLines, e.plan_lines);
        EXPECT_EQ(ScanValue(0x08), e.r08);
        EXPECT_EQ(ScanValue(0x09), e.r09);
        EXPECT_EQ(ScanValue16(0x22), e.window_start);
        EXPECT_EQ(ScanValue16(0x24), e.window_end);
        DataStatus st{};
        ASSERT_EQ(GetDataStatus(&st), 1);
        EXPECT_EQ(st.LineBytes, e.status_line_bytes);
        EXPECT_EQ(st.Lines, e.status_lines);
    }
}

// A widened window whose start (request end minus the widened width) falls between chip
// pixels: the chip's window starts on the pixel below it and the crop counts from there, so the
// host's first pixel is the one at its left edge (3000 / 2 - 2560 / 2 = 220).
TEST_F(ProgramScanTable, WidenedWindowCropCountsFromTheAlignedStart) {
    // 1001 wide is 500 pixels at 300 dpi and is widened to 1440 units. The request ends at 4001,
    // so the line would start at 2561, between two chip pixels; the start goes down to 2560.
    ScanParameter p = Record({300, 300, 3000, 0, 1001, 60, 4, 24});
    ASSERT_EQ(SetScanParameter(&p), 1) << Process().LastError.load();
    const ScanPlan& plan = Shared().scan.setup.plan;
    EXPECT_EQ(plan.Widened, 1);
    EXPECT_EQ(ScanValue16(0x22), 75 + 2560);
    EXPECT_EQ(ScanValue16(0x24), 75 + 2560 + 1440);
    EXPECT_EQ(Process().setup.WindowChipOffset, 220);
    EXPECT_EQ(plan.WindowOffset, 220);
    EXPECT_EQ(plan.WindowPixels, 500);
    EXPECT_EQ(plan.ChipLeft, 3000);
}

// Registers every scan gets the same way, the line period in all three places, and the two
// registers that go to the chip at once.
TEST_F(ProgramScanTable, FixedRegistersAndChipWrites) {
    // Three groups of four registers from 0x2C on. Colour uses the table in all three; gray keeps
    // it only in the middle group, 0x30 to 0x33, and the outer two get the dark pattern.
    const uint8_t table_lights[12] = {0x03, 0xFF, 0x00, 0x01, 0x03, 0xFF,
                                      0x00, 0x01, 0x03, 0xFF, 0x00, 0x01};
    const uint8_t dark[4] = {0x3F, 0xFF, 0x00, 0x00};
    for (uint8_t mode : {4, 2}) {
        SCOPED_TRACE(int(mode));
        Shared().ScanOpenCount.store(0);
        Process().ScanOwner = false;
        // Preset in each pass, so that the 0x45 expected below is this value with bit 2 added and
        // the other bits kept.
        dev.SetRegister(0x58, 0x41);
        // Drops what opening the device and the pass before have sent; the write checks below then
        // see this request alone.
        dev.ClearMessages();
        ScanParameter p = Record({300, 300, 0, 0, 5104, 600, mode, uint8_t(mode == 4 ? 24 : 8)});
        ASSERT_EQ(SetScanParameter(&p), 1);
        for (int i = 0; i < 12; ++i) {
            uint8_t expected = mode == 4 || (i >= 4 && i < 8) ? table_lights[i] : dark[i % 4];
            EXPECT_EQ(ScanValue(uint8_t(0x2C + i)), expected) << i;
        }
        for (uint8_t r = 0x38; r <= 0x3A; ++r) EXPECT_EQ(ScanValue(r), 0);
        EXPECT_EQ(ScanValue(0x42), 0x20);
        EXPECT_EQ(ScanValue(0x4F), 1);
        EXPECT_EQ(ScanValue16(0x4A), 0);
        EXPECT_EQ(ScanValue16(0x1E), 75);
        RegisterSetEntry* lp = FindRegisterSetEntry(0x21);
        // The low byte of 0x14BA. The period has to be the same in the scan value, the calibration
        // value and the shadow, or calibration and scan would run with different line times.
        EXPECT_EQ(lp->calibration_value, 0xBA);  // 5306
        EXPECT_EQ(ShadowOf(0x20), 0x14);
        EXPECT_EQ(ShadowOf(0x21), 0xBA);
        // Register 0x26 is one of those written at once, so its shadow and the device's log must
        // show the same mode-dependent value.
        EXPECT_EQ(ShadowOf(0x26), mode == 4 ? 0x15 : 0x14);
        EXPECT_EQ(ShadowOf(0x50), 0x3F);
        EXPECT_EQ(dev.WritesTo(0x58), (std::vector<uint8_t>{0x45}));
        EXPECT_EQ(dev.WritesTo(0x26), (std::vector<uint8_t>{uint8_t(mode == 4 ? 0x15 : 0x14)}));
        EXPECT_EQ(dev.WritesTo(0x0B), (std::vector<uint8_t>{0x15}));
        EXPECT_EQ(dev.WritesTo(0x70), (std::vector<uint8_t>{0x73}));
        EXPECT_TRUE(dev.WritesTo(0x07).empty());  // carriage at home: no move
        EXPECT_TRUE(dev.WritesTo(0x4E).empty());  // the bank waits for the scan start
        EXPECT_EQ(Shared().scan.setup.request.HostBlockSize, 0u);
    }
}

// The same request as a 600 dpi colour row of the table, but the other variant changes the gains
// from 1 to 0x34 and the value sent to 0x0B from 0x15 to 0x0A. ResetScanState runs again because
// the fixture filled the state for variant A.
TEST_F(ProgramScanTable, VariantBGainsAndSensorStart) {
    Process().control.ModelVariant = 0;
    ResetScanState();
    ScanParameter p = Record({600, 600, 0, 0, 5104, 600, 4, 24});
    ASSERT_EQ(SetScanParameter(&p), 1);
    for (uint8_t r = 0x3B; r <= 0x3D; ++r) EXPECT_EQ(ScanValue(r), 0x34);
    EXPECT_EQ(dev.WritesTo(0x0B), (std::vector<uint8_t>{0x0A}));
    // Variant B's table gives c = 1: line clocks 3 x (5306 + 4) = 15930, step 1991 (from 1991.25).
    EXPECT_EQ(ScanValue16(0x46), 1991);
}

TEST_F(ProgramScanTable, ScanOriginOffsetMovesTheStart) {
    Shared().scan.control.ScanOriginOffset = 30;
    ScanParameter p = Record({600, 600, 0, 100, 5104, 600, 4, 24});
    ASSERT_EQ(SetScanParameter(&p), 1);
    // The top is doubled into 1/1200 inch while the origin offset is added as it stands: 478 in
    // all.
    EXPECT_EQ(Shared().scan.setup.plan.StartDistance, 248 + 200 + 30);
    EXPECT_EQ(Process().setup.NearTopStart, 1);  // 2 x 100 < 240
}

}  // namespace
}  // namespace kt
