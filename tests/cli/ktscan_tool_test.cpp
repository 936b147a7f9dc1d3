// The command line's own logic without a scanner: the page plan (what the driver is asked for
// and how its lines become the image), batch names, option parsing, temporary names, and the
// reason given for a device the driver could not open.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ktscan/ktscan.h"

#include "image_writer.h"
#include "options.h"
#include "output_file.h"
#include "page_plan.h"
#include "progress.h"
#include "resample.h"
#include "session.h"

namespace ktscan_cli {
namespace {

// Builds the argument vector main would receive, with "scan" in slot 0, and hands it to
// ParseScanOptions. The options come back even when the parse is refused, so a caller looks at *ok
// before it uses them. The strings are taken by value because argv holds writable pointers into
// them.
ScanOptions Parse(std::vector<std::string> args, UsageError* error, bool* ok) {
    args.insert(args.begin(), "scan");
    std::vector<char*> argv;
    // The pointers are taken only after the insert above, which moves the strings. A short string
    // keeps its characters inside itself, so an earlier pointer would be left dangling.
    for (std::string& a : args) argv.push_back(a.data());
    // The null closes argv as it does for main. It is not counted in argc, which comes from args.
    argv.push_back(nullptr);
    ScanOptions o;
    *ok = ParseScanOptions(static_cast<int>(args.size()), argv.data(), &o, error);
    return o;
}

// Left and width come in units of 1/600 inch and are turned into the millimetres the options hold,
// so 600 units become 25.4 mm. PlanPage has to get back to the same whole units despite the
// floating point in between.
ScanOptions Lineart(uint16_t dpi, uint16_t left_units, uint16_t width_units) {
    ScanOptions o;
    o.mode = ColorMode::Lineart;
    o.resolution = dpi;
    o.left_mm = left_units * 25.4 / 600;
    o.width_mm = width_units * 25.4 / 600;
    o.height_mm = 10.0;
    return o;
}

// Line art delivers exactly the asked pixels at every resolution: the driver is asked for whole
// bytes (and at least its minimum width) on the glass, and the crop lands on the area's left
// edge.
TEST(PagePlan, LineartOfAnyWidthIsTheAskedAreaExactly) {
    for (uint16_t dpi : {75, 150, 300, 600}) {
        // Units per pixel: 8 at 75 dpi, 4 at 150, 2 at 300 and 1 at 600. All four divide 5104, so
        // the glass is a whole number of pixels wide at each.
        const uint32_t step = 600u / dpi;
        for (uint32_t pixels : {1u, 3u, 7u, 8u, 9u, 13u, 300u, 301u}) {
            // The last start sets the area flush against the right edge: at 75 dpi the glass has
            // 638 pixels, so a 301 pixel area starts at 337. There a window widened to whole bytes
            // can only grow to the left, which makes the crop do real work.
            for (uint32_t left_px : {0u, 5u, 5104u / step - pixels}) {
                SCOPED_TRACE(std::to_string(dpi) + " dpi, " + std::to_string(pixels) +
                             " pixels from " + std::to_string(left_px));
                const uint16_t left = static_cast<uint16_t>(left_px * step);
                PagePlan p;
                std::string error;
                ASSERT_TRUE(
                    PlanPage(Lineart(dpi, left, static_cast<uint16_t>(pixels * step)), &p, &error))
                    << error;
                EXPECT_EQ(p.image.width, pixels);
                EXPECT_EQ(p.image.kind, PixelKind::Lineart);
                ASSERT_EQ(p.driver_kind, PixelKind::Lineart);
                // A byte holds 8 pixels of step units each, so at 150 dpi the window is a multiple
                // of 32 units.
                EXPECT_EQ(p.request.Width % (8 * step), 0u);
                EXPECT_GE(p.request.Width, kMinLineartWidthUnits);
                EXPECT_LE(p.request.Left + p.request.Width, kAreaWidthUnits);
                // crop_left counts driver pixels, not units, hence the factor. Whatever the window
                // adds on the left must be cropped away exactly, or the image would be shifted.
                EXPECT_EQ(p.request.Left + p.crop_left * step, left);
                EXPECT_EQ(p.driver_pixels, p.request.Width / step);
                // The window must reach the area's right end as well, or the converter would read
                // past the driver's line.
                EXPECT_LE(p.crop_left + pixels, p.driver_pixels);
            }
        }
    }
}

// Where no whole-byte window fits on the glass (the whole width at 75 or 150 dpi), the tool
// thresholds the scanner's gray as the driver's threshold tables would.
TEST(PagePlan, WholeWidthLineartAtLowResolutionIsThresholdedGray) {
    // The whole width is 638 pixels at 75 dpi, or 79.75 bytes, and 1276 at 150 dpi, or 159.5
    // bytes. Rounding up would leave the glass and rounding down would lose pixels. At 300 and 600
    // dpi the width is 319 and 638 whole bytes, so those need no such detour.
    for (uint16_t dpi : {75, 150}) {
        ScanOptions o = Lineart(dpi, 0, kAreaWidthUnits);
        o.threshold = 64;
        o.invert = true;
        PagePlan p;
        std::string error;
        ASSERT_TRUE(PlanPage(o, &p, &error));
        EXPECT_EQ(p.image.width, kAreaWidthUnits * dpi / 600u);
        EXPECT_EQ(p.driver_kind, PixelKind::Gray);
        EXPECT_EQ(p.threshold, 71);  // 64 x 71 / 64
        // The inversion belongs to the tool here, applied to the thresholded bits. The request
        // must therefore not ask for it too, or the picture would be inverted twice.
        EXPECT_TRUE(p.invert_bits);
        EXPECT_EQ(p.request.Invert, 0);
        EXPECT_EQ(p.request.Mode, 2);
    }
    // The ends of the range are special. 0 gives the same threshold as 128, and 128 gives 141
    // where the plain product 128 x 71 / 64 would be 142.
    EXPECT_EQ(LineArtThreshold(0), 141);
    EXPECT_EQ(LineArtThreshold(128), 141);
    EXPECT_EQ(LineArtThreshold(1), 1);
    // The product is cut, not rounded: 127 x 71 / 64 is 140.89 and gives 140.
    EXPECT_EQ(LineArtThreshold(127), 140);
    // The same product for 255 would be 282, more than a gray byte can hold; the result stays at
    // 254.
    EXPECT_EQ(LineArtThreshold(255), 254);
}

TEST(PagePlan, AnAreaWithoutAWholePixelIsRefused) {
    struct Case {
        double width_mm, height_mm;
        uint16_t dpi;
    };
    // Besides the two zero sizes, 0.01 mm at 600 dpi is about 0.24 of a pixel and 0.2 mm at 75 dpi
    // about 0.59. The last one shows that a part of a pixel is not rounded up to a whole one.
    for (Case c : {Case{0, 10, 300}, Case{10, 0, 300}, Case{0.01, 10, 600}, Case{0.2, 10, 75}}) {
        ScanOptions o;
        o.width_mm = c.width_mm;
        o.height_mm = c.height_mm;
        o.resolution = c.dpi;
        PagePlan p;
        std::string error;
        EXPECT_FALSE(PlanPage(o, &p, &error)) << c.width_mm << " x " << c.height_mm;
        EXPECT_NE(error.find("holds no whole pixel"), std::string::npos) << error;
    }
}

TEST(RowConverter, CropsLineartBitsAtTheAreaEdge) {
    // The plan is filled in by hand, so this checks the converter apart from PlanPage. The fields
    // not set keep their defaults.
    PagePlan p;
    p.driver_kind = p.image.kind = PixelKind::Lineart;
    p.driver_pixels = 16;
    p.crop_left = 3;
    p.image.width = 10;
    RowConverter convert(p);
    // Driver pixels 3..12 are 1 0 1 1 0 0 1 1 1 0.
    const uint8_t in[2] = {0b00010110, 0b01110000};
    auto out = convert.Convert(in);
    ASSERT_EQ(out.size(), 2u);
    // Bits run from the high end of a byte. With a crop of 3 the first output byte straddles two
    // input bytes: 10110 from the low five bits of the first, then 011 from the top three of the
    // second.
    EXPECT_EQ(out[0], 0b10110011);
    EXPECT_EQ(out[1], 0b10000000);  // the bits past the width are 0
}

TEST(RowConverter, GrayFromColourIsAChannelOrTheLuminance) {
    // Yellow differs from red only in the green channel, so the red and blue lights see the two
    // pixels alike and only the luminance tells them apart.
    const uint8_t red[6] = {255, 0, 0, 255, 255, 0};  // red, yellow
    struct Case {
        GrayLight light;
        uint8_t first, second;
    };
    // The luminance of red is 0.299 x 255 = 76.2, giving 76, and that of yellow is (0.299 + 0.587)
    // x 255 = 225.9, giving 226, so the result is rounded to the nearest.
    for (Case c : {Case{GrayLight::Red, 255, 255}, Case{GrayLight::Blue, 0, 0},
                   Case{GrayLight::Luminance, 76, 226}}) {
        ScanOptions o;
        o.mode = ColorMode::Gray;
        o.gray_light = c.light;
        o.resolution = 600;
        // Two units at 600 dpi are two pixels, which matches the six colour bytes given to
        // Convert.
        o.width_mm = 2 * 25.4 / 600;
        PagePlan p;
        std::string error;
        ASSERT_TRUE(PlanPage(o, &p, &error));
        // The image is gray but the driver is asked for colour: these lights are worked out from
        // the three channels, and the converter turns three bytes into one.
        EXPECT_EQ(p.driver_kind, PixelKind::Color);
        EXPECT_EQ(p.request.Mode, 4);
        RowConverter convert(p);
        auto out = convert.Convert(red);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], c.first);
        EXPECT_EQ(out[1], c.second);
    }
}

TEST(BatchPattern, TakesPrintfWidthsAndNothingElse) {
    struct Good {
        const char* text;
        long page;
        const char* name;
    };
    // Flags and a one-digit width are accepted, and %% stands for a plain percent sign. A name
    // without any %d is valid too, and then the page number leaves no trace in it.
    for (Good g : {Good{"pg-%03d.png", 7, "pg-007.png"}, Good{"p%d.png", 12, "p12.png"},
                   Good{"a%%b%d", 3, "a%b3"}, Good{"x%-4d.tif", 5, "x5   .tif"},
                   Good{"%+d", 5, "+5"}, Good{"scan.pdf", 1, "scan.pdf"}}) {
        BatchPattern p;
        UsageError e;
        ASSERT_TRUE(ParseBatchPattern(g.text, &p, &e)) << g.text << ": " << e.message;
        EXPECT_EQ(p.Name(g.page), g.name) << g.text;
    }
    // Each of these is refused before any name is made. Given to printf, several would read an
    // argument of another type or one that is not there. The width is held to one digit, so %10d
    // fails while %-4d above passes, and a pattern may not end inside a conversion.
    for (const char* bad : {"%s.png", "%n", "%d%d", "%10d", "%*d", "%.3d", "%ld", "%x", "p%",
                            "%99999999999d", "%#d"}) {
        BatchPattern p;
        UsageError e;
        EXPECT_FALSE(ParseBatchPattern(bad, &p, &e)) << bad;
        // The refusal shows a pattern that works, whatever was wrong with the given one.
        EXPECT_NE(e.message.find("pg-%03d.png"), std::string::npos) << e.message;
    }
}

TEST(ScanOptionsParse, PagePresetsAndPreview) {
    struct Case {
        std::vector<std::string> args;
        double width, height;
        uint16_t dpi;
        bool note;
    };
    // Preset names match in any case, and the resolution is 300 unless one is given. Legal paper
    // is 355.6 mm long, more than the glass, so its height is cut to kAreaHeightMm and the options
    // carry a note saying so.
    const Case cases[] = {
        {{"--page", "A4"}, 210.0, 297.0, 300, false},
        {{"--page", "a5", "--resolution", "150"}, 148.0, 210.0, 150, false},
        {{"--page", "Letter"}, 215.9, 279.4, 300, false},
        {{"--page", "Legal"}, 215.9, kAreaHeightMm, 300, true},
    };
    for (const Case& c : cases) {
        UsageError e;
        bool ok = false;
        ScanOptions o = Parse(c.args, &e, &ok);
        // This must stop the test on a refusal, as the sizes dereferenced below are optional and
        // may be unset.
        ASSERT_TRUE(ok) << e.message;
        EXPECT_DOUBLE_EQ(*o.width_mm, c.width);
        EXPECT_DOUBLE_EQ(*o.height_mm, c.height);
        EXPECT_EQ(o.resolution, c.dpi);
        EXPECT_EQ(!o.note.empty(), c.note) << o.note;
    }
    UsageError e;
    bool ok = false;
    ScanOptions o = Parse({"--preview"}, &e, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(o.resolution, 75);
    EXPECT_EQ(o.y_resolution, 75);
    // A preview leaves both sizes unset instead of writing the glass size into them.
    EXPECT_FALSE(o.width_mm || o.height_mm);
    // A preview fixes both the area and the resolution, and a page preset fixes the size, so
    // giving these again is refused. B5 is not a known preset. A4 moved 10 mm to the right would
    // end at 220 mm, past the glass.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--preview", "-x", "10"},
                                         {"--preview", "--resolution", "300"},
                                         {"--page", "A4", "-y", "10"},
                                         {"--page", "B5"},
                                         {"--page", "A4", "-l", "10"}}) {
        Parse(bad, &e, &ok);
        EXPECT_FALSE(ok) << bad[0] << " " << bad[1];
    }
}

// The limits the messages name are accepted: 216.07 mm is the glass width as shown (5104/600
// inch is 216.0693 mm), and an area that ends there lies on the glass.
TEST(ScanOptionsParse, TheGlassEdgeAsShownIsOnTheGlass) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
    };
    // The sum of start and size is what counts: 215 + 1.07 ends on the edge as shown and passes,
    // 215 + 1.1 does not. A start of 216.07 is refused although a width of 216.07 is accepted,
    // since nothing is left to scan beyond it.
    const Case cases[] = {
        {{"-x", "216.07"}, true},  {{"-l", "215", "-x", "1.07"}, true},
        {{"-y", "297.01"}, true},  {{"-t", "290", "-y", "7.01"}, true},
        {{"-x", "216.1"}, false},  {{"-l", "215", "-x", "1.1"}, false},
        {{"-l", "216.07"}, false}, {{"-y", "297.05"}, false},
    };
    for (const Case& c : cases) {
        UsageError e;
        bool ok = false;
        ScanOptions o = Parse(c.args, &e, &ok);
        EXPECT_EQ(ok, c.ok) << c.args[0] << " " << c.args[1] << ": " << e.message;
        if (!ok) continue;
        PagePlan p;
        std::string error;
        ASSERT_TRUE(PlanPage(o, &p, &error)) << error;
        // 216.07 mm is 5104.02 units, slightly more than the glass. The parser tolerates this, so
        // the plan has to bring it back to whole units within the limit.
        EXPECT_LE(p.request.Left + p.request.Width, kAreaWidthUnits);
        EXPECT_LE(p.request.Top + p.request.Height, kAreaHeightUnits);
    }
}

// One rule for the format: an explicit --format wins, else the name's extension, else PNM for
// standard output; a known extension that disagrees with --format, and an anymap name of
// another kind than the mode writes, are refused.
TEST(ScanOptionsParse, OneFormatRule) {
    struct Case {
        std::vector<std::string> args;
        std::optional<Format> format;  // none: refused
        const char* message;           // part of the refusal
    };
    // Extensions match in any case and are read from the last part of the path only, so dir.png/x
    // has none. An unknown extension such as .img cannot disagree with --format. The mode is Color
    // unless given, which is why a bare x.ppm passes and a bare x.pgm is refused; .pnm suits every
    // mode.
    const Case cases[] = {
        {{}, Format::Pnm, ""},
        {{"-o", "-"}, Format::Pnm, ""},
        {{"--format", "tiff"}, Format::Tiff, ""},
        {{"-o", "x.png"}, Format::Png, ""},
        {{"-o", "x.TIF"}, Format::Tiff, ""},
        {{"-o", "x.img", "--format", "jpeg"}, Format::Jpeg, ""},
        {{"-o", "x.jpg", "--format", "jpeg"}, Format::Jpeg, ""},
        {{"-o", "x.pgm", "--format", "pnm", "--mode", "gray"}, Format::Pnm, ""},
        {{"-o", "x.ppm"}, Format::Pnm, ""},
        {{"-o", "x.pbm", "--mode", "lineart"}, Format::Pnm, ""},
        {{"-o", "x.pnm", "--mode", "lineart"}, Format::Pnm, ""},
        {{"-o", "dir.png/x"}, std::nullopt, "cannot tell the format"},
        {{"-o", "x.img"}, std::nullopt, "cannot tell the format"},
        {{"--format", "tiff", "-o", "x.png"}, std::nullopt, "disagree"},
        {{"-o", "x.pdf", "--format", "png"}, std::nullopt, "disagree"},
        {{"--batch=p%d.jpg", "--format", "pdf"}, std::nullopt, "disagree"},
        {{"-o", "x.pgm"}, std::nullopt, "--mode Color gives a colour pixmap"},
        {{"-o", "x.PGM", "--mode", "lineart"}, std::nullopt, "end the name with .pbm or .pnm"},
        {{"-o", "x.ppm", "--mode", "gray"}, std::nullopt, "names a colour pixmap"},
        {{"-o", "x.pbm", "--format", "pnm"}, std::nullopt, "names a bitmap"},
        {{"--batch=p%d.pgm"}, std::nullopt, "names a graymap"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        UsageError e;
        bool ok = false;
        ScanOptions o = Parse(c.args, &e, &ok);
        // A row without a format expects a refusal, so has_value doubles as the expected verdict.
        EXPECT_EQ(ok, c.format.has_value()) << joined << ": " << e.message;
        if (ok) {
            EXPECT_EQ(o.format, c.format) << joined;
        } else {
            EXPECT_NE(e.message.find(c.message), std::string::npos) << joined << e.message;
        }
    }
    // The help and -A say the rule.
    EXPECT_NE(ScanHelp().find("standard output gets pnm"), std::string::npos);
    EXPECT_NE(ScanHelp().find("disagree"), std::string::npos);
    EXPECT_NE(AllScanOptions().find("pnm for standard output"), std::string::npos);
}

TEST(OutputFile, TemporaryNameFitsBesideALongName) {
    const std::string dir = "/some/dir/";
    // The temporary name adds a leading dot and a suffix of seven characters. With ".png" that
    // makes n + 12, so 200 fits in the 255 bytes a file name may have, while 247, 248 and 255 have
    // to be shortened.
    for (size_t n : {1u, 200u, 247u, 248u, 255u}) {
        const std::string pattern = TemporaryPattern(dir + std::string(n, 'a') + ".png");
        const std::string base = pattern.substr(dir.size());
        EXPECT_LE(base.size(), 255u) << n;
        EXPECT_EQ(base[0], '.');
        // The mkstemp family replaces the final six X's, so shortening must take characters from
        // the name and never from this suffix.
        EXPECT_EQ(base.substr(base.size() - 7), ".XXXXXX");
        // The temporary file sits in the directory of the final one, because a rename cannot cross
        // file systems.
        EXPECT_EQ(pattern.substr(0, dir.size()), dir);
    }
    EXPECT_EQ(TemporaryPattern("page.png"), "./.page.png.XXXXXX");
}

// A device the driver could not open always gets a reason: the problem found on a second look,
// or, when the second look opens it (a failure that did not last), that it opened then.
TEST(DeviceFailureReason, SaysWhyOrThatTheDeviceOpenedWhenTriedAgain) {
    // A writable array and not a literal, since mkdtemp puts the name it chose over the X's.
    char dir[] = "/tmp/ktscan-reason-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string listening = std::string(dir) + "/listening.sock";
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", listening.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nobody calls accept. The backlog is enough for a connection to be completed by the kernel,
    // which makes this path one that opens.
    ASSERT_EQ(listen(fd, 4), 0);
    const std::string missing = std::string(dir) + "/missing";
    struct Case {
        std::string path, reason;
    };
    const Case cases[] = {
        {listening, listening + " opened when tried again: the failure did not last"},
        {missing, missing + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // rfind with position 0 finds only a match at the start, so this checks a prefix and lets
        // the reason go on after it.
        EXPECT_EQ(DeviceFailureReason(c.path).rfind(c.reason, 0), 0u)
            << DeviceFailureReason(c.path);
    }
    close(fd);
    // Closing the socket does not remove the name bind created, and rmdir works only on an empty
    // directory.
    unlink(listening.c_str());
    rmdir(dir);
}

// A made resolution asks the driver for the next higher one of its own and the lines it gives;
// line art at one is the tool's thresholded gray (the driver's bits cannot be averaged).
TEST(PagePlan, MadeResolutionsAreScannedAtTheNextHigherOne) {
    struct Case {
        ColorMode mode;
        uint16_t dpi;
        uint16_t scanned;
        ResampleAxis axis;
        PixelKind driver_kind;
    };
    // An axis is input pixels to output pixels: {3, 2} makes two out of three. 50 dpi is scanned
    // at 150, three to one, and not at 75. The last row is a resolution that needs no resampling,
    // with the ratio 1 to 1.
    const Case cases[] = {
        {ColorMode::Gray, 50, 150, {3, 1}, PixelKind::Gray},
        {ColorMode::Color, 100, 300, {3, 1}, PixelKind::Color},
        {ColorMode::Gray, 200, 600, {3, 1}, PixelKind::Gray},
        {ColorMode::Color, 400, 600, {3, 2}, PixelKind::Color},
        {ColorMode::Lineart, 200, 600, {3, 1}, PixelKind::Gray},
        {ColorMode::Gray, 300, 300, {1, 1}, PixelKind::Gray},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        ScanOptions o;
        o.mode = c.mode;
        o.resolution = c.dpi;
        // One inch across and two down make the counts equal to the resolutions: at 400 dpi from
        // 600 the driver gives 600 pixels and 1200 lines, and the image has 400 by 800.
        o.width_mm = 25.4;  // 600 units
        o.height_mm = 50.8;
        PagePlan p;
        std::string error;
        ASSERT_TRUE(PlanPage(o, &p, &error)) << error;
        EXPECT_EQ(p.request.XResolution, c.scanned);
        EXPECT_EQ(p.request.YResolution, c.scanned);
        EXPECT_EQ(p.resample_x, c.axis);
        EXPECT_EQ(p.resample_y, c.axis);
        EXPECT_EQ(p.driver_kind, c.driver_kind);
        EXPECT_EQ(p.driver_pixels, c.scanned);
        EXPECT_EQ(p.driver_lines, 2u * c.scanned);
        EXPECT_EQ(p.image.width, c.dpi);
        EXPECT_EQ(p.image.height, 2u * c.dpi);
    }
    bool ok = false;
    UsageError error;
    Parse({"--resolution", "250"}, &error, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.message.find("50, 75, 100, 150, 200, 300, 400, 600"), std::string::npos)
        << error.message;
    // The two axes are checked separately, so they may differ and both may be made resolutions.
    const ScanOptions o = Parse({"--resolution", "400", "--y-resolution", "50"}, &error, &ok);
    ASSERT_TRUE(ok) << error.message;
    EXPECT_EQ(o.resolution, 400);
    EXPECT_EQ(o.y_resolution, 50);
}

// Each output pixel is the mean of the input it covers, weighted by how much of each input pixel
// it covers, rounded: computed here in floating point over random lines.
TEST(LineResampler, EachPixelIsTheMeanOfWhatItCovers) {
    struct Case {
        ResampleAxis x, y;
        int channels;
    };
    const Case cases[] = {
        {{3, 1}, {3, 1}, 1},
        {{3, 2}, {3, 2}, 3},
        {{3, 1}, {1, 1}, 3},
        {{1, 1}, {3, 2}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x.in) + ":" + std::to_string(c.x.out) + " by " +
                     std::to_string(c.y.in) + ":" + std::to_string(c.y.out));
        // Three to one makes 4 pixels of the 13 and three to two makes 8; both use 12 and leave
        // one over. The 12 lines divide evenly in every case, so each line counts.
        const uint32_t in_w = 13, in_h = 12;  // 13: a last partial group across is dropped
        const uint32_t out_w = in_w * c.x.out / c.x.in, out_h = in_h * c.y.out / c.y.in;
        std::vector<uint8_t> in(size_t{in_w} * in_h * c.channels);
        uint32_t seed = 12345;
        // A fixed seed makes a failure repeatable. The top byte is taken because the low bits of
        // such a generator repeat after a short period.
        for (uint8_t& v : in) v = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
        // The input pixels output pixel i covers on an axis, and their shares.
        auto cover = [](uint32_t i, ResampleAxis a) {
            std::vector<std::pair<uint32_t, double>> parts;
            // For 3:2, output pixel 1 runs from 1.5 to 3.0: half of input pixel 1 and all of pixel
            // 2, which gives the shares 1/3 and 2/3.
            const double step = double(a.in) / a.out, from = i * step, to = from + step;
            for (uint32_t p = uint32_t(from); p < to; ++p) {
                const double w = std::min<double>(to, p + 1) - std::max<double>(from, p);
                // A sliver left by rounding must not be listed, since the last entry also decides
                // when an output line is due.
                if (w > 1e-9) parts.emplace_back(p, w / step);
            }
            return parts;
        };
        // One resampler takes all the lines of a picture in order, as it has to carry the share of
        // a line from one Push to the next.
        LineResampler resample(in_w, out_w, c.channels, c.x, c.y);
        uint32_t y_out = 0;
        for (uint32_t y = 0; y < in_h; ++y) {
            auto row = resample.Push(std::span<const uint8_t>(
                in.data() + size_t{y} * in_w * c.channels, size_t{in_w} * c.channels));
            // An output line is complete with the last input line it covers.
            const bool due = y_out < out_h && cover(y_out, c.y).back().first == y;
            ASSERT_EQ(!row.empty(), due) << "input line " << y;
            if (row.empty()) continue;
            ASSERT_EQ(row.size(), size_t{out_w} * c.channels);
            for (uint32_t x = 0; x < out_w; ++x)
                for (int ch = 0; ch < c.channels; ++ch) {
                    double v = 0;
                    for (auto [py, wy] : cover(y_out, c.y))
                        for (auto [px, wx] : cover(x, c.x))
                            v += wy * wx * in[(size_t{py} * in_w + px) * c.channels + ch];
                    // The shares are thirds or ninths, so a mean never falls exactly on a half and
                    // the direction in which halves are rounded cannot matter.
                    EXPECT_EQ(row[size_t{x} * c.channels + ch], std::lround(v))
                        << "pixel " << x << ", " << y_out;
                }
            ++y_out;
        }
        // No call flushes the resampler: the last output line must have come out with the last
        // input line.
        EXPECT_EQ(y_out, out_h);
    }
}

// --photos and --crop look at the whole glass and write colour or gray files: the rest is
// refused, saying why.
TEST(ScanOptionsParse, PhotosAndCropTakeWhatTheyCanDo) {
    struct Case {
        std::vector<std::string> args;
        const char* expect;  // nullptr: accepted
    };
    // Photos become several files, so an image name needs exactly one %d to tell them apart, while
    // a PDF takes them all under one name. A crop gives a single picture and needs none.
    const Case cases[] = {
        {{"--photos", "-o", "photo-%02d.jpg"}, nullptr},
        {{"--photos", "-o", "photos.pdf"}, nullptr},
        {{"--crop", "-o", "sheet.png"}, nullptr},
        {{"--photos", "-o", "photo.jpg"}, "--photos: 'photo.jpg' must hold one %d"},
        {{"--photos", "-o", "p%d%d.png"}, "--photos: 'p%d%d.png' must hold one %d"},
        {{"--photos"}, "--photos writes files; give -o NAME"},
        {{"--photos", "--crop", "-o", "a.pdf"}, "give --photos or --crop, not both"},
        {{"--crop", "-x", "50", "-o", "a.png"}, "--crop looks for the pictures on the whole glass"},
        {{"--photos", "--mode", "lineart", "-o", "p%d.png"}, "cuts colour or gray pictures"},
        {{"--crop", "--ocr", "-o", "a.pdf"}, "cannot be combined with --batch or --ocr"},
        {{"--crop", "--y-resolution", "600", "-o", "a.png"}, "same resolution across and down"},
    };
    for (const Case& c : cases) {
        bool ok = false;
        UsageError error;
        const ScanOptions o = Parse(c.args, &error, &ok);
        if (c.expect == nullptr) {
            EXPECT_TRUE(ok) << c.args[0] << " " << c.args.back() << ": " << error.message;
            EXPECT_TRUE(o.photos || o.crop);
            continue;
        }
        EXPECT_FALSE(ok) << c.expect;
        EXPECT_NE(error.message.find(c.expect), std::string::npos) << error.message;
    }
}

// The text layer of a PDF page: each word, in any script of the basic plane and with the
// characters PDF strings escape, comes back from poppler's pdftotext spelled alike and in its
// box (in points from the top left), on each page that has one.
TEST(PdfWriter, TheTextLayerHoldsEachWordInItsBox) {
    char dir[] = "/tmp/ktscan-pdf-text-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pdf = std::string(dir) + "/text.pdf", html = std::string(dir) + "/text.html";
    // The boxes are left, top, right and bottom in inches. The texts hold no & or <, which
    // pdftotext would write as entities, so they can be compared as they stand.
    const PageText words = {
        {"Grüße", 0.5, 0.25, 1.5, 0.5},
        {"日本語", 1.0, 1.0, 2.0, 1.2},
        {"(a)\\b", 2.0, 0.1, 2.6, 0.3},
    };
    FILE* f = std::fopen(pdf.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    {
        // The inner block ends the writer before its stream is closed below.
        ImageWriter writer(Format::Pdf, f, 75);
        ImageInfo info;
        info.width = 300, info.height = 150, info.kind = PixelKind::Gray;
        info.x_dpi = info.y_dpi = 100;  // 3 x 1.5 inches
        const std::vector<uint8_t> row(300, 200);
        for (int page = 0; page < 2; ++page) {
            ASSERT_TRUE(writer.Begin(info)) << writer.Error();
            for (uint32_t y = 0; y < info.height; ++y) ASSERT_TRUE(writer.WriteRow(row.data()));
            // The text is given anew for each page, after its rows and before EndPage. Finish
            // comes once, after the last page.
            writer.SetPageText(words);
            ASSERT_TRUE(writer.EndPage()) << writer.Error();
        }
        ASSERT_TRUE(writer.Finish()) << writer.Error();
    }
    ASSERT_EQ(std::fclose(f), 0);
    for (int page = 1; page <= 2; ++page) {
        const std::string p = std::to_string(page);
        ASSERT_EQ(
            std::system(
                ("/usr/bin/pdftotext -bbox -f " + p + " -l " + p + " " + pdf + " " + html).c_str()),
            0);
        std::ifstream in(html);
        std::stringstream text;
        text << in.rdbuf();
        const std::string found = text.str();
        const std::regex word(
            "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">"
            "([^<]*)</word>");
        size_t matched = 0;
        for (auto it = std::sregex_iterator(found.begin(), found.end(), word);
             it != std::sregex_iterator(); ++it)
            for (const PageWord& w : words)
                if ((*it)[5] == w.text) {
                    ++matched;
                    // A point is 1/72 inch: the first word, from 0.5 to 1.5 inches across, must
                    // lie between 36 and 108.
                    EXPECT_NEAR(std::stod((*it)[1]), w.left * 72, 0.01) << w.text;
                    EXPECT_NEAR(std::stod((*it)[2]), w.top * 72, 0.01) << w.text;
                    EXPECT_NEAR(std::stod((*it)[3]), w.right * 72, 0.01) << w.text;
                    EXPECT_NEAR(std::stod((*it)[4]), w.bottom * 72, 0.01) << w.text;
                }
        // A word that was split or misspelt matches none of the texts and leaves the count short.
        EXPECT_EQ(matched, words.size()) << "page " << page << "\n" << found;
    }
    std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
}  // namespace ktscan_cli

// The time left: the rate of the lines so far applied to the lines to come, once a line has
// come and a second has passed.
TEST(Progress, TheEstimateOfTheTimeLeftFollowsTheRateSoFar) {
    // The first three rows give no estimate: too early, no line yet, and nothing left to do. Then
    // 10 lines in 1 s leave 90 lines at 0.1 s each, or 9 s. One line left at 0.03 s is still shown
    // as 1 s, not 0.
    struct Case {
        double elapsed;
        uint32_t done, total;
        const char* left;
    };
    for (const Case& c :
         {Case{0.5, 10, 100, ""}, Case{1.0, 0, 100, ""}, Case{2.0, 100, 100, ""},
          Case{1.0, 10, 100, " about 9 s left"}, Case{10.0, 50, 100, " about 10 s left"},
          Case{3.0, 99, 100, " about 1 s left"}}) {
        SCOPED_TRACE(std::to_string(c.elapsed) + " s, " + std::to_string(c.done));
        EXPECT_EQ(ktscan_cli::TimeLeft(c.elapsed, c.done, c.total), c.left);
    }
    // On the lines of a log: counted from the first line, a line a second.
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    // The clock is this variable, captured by reference, so the test moves time itself and never
    // waits.
    double now = 100;
    {
        ktscan_cli::Progress p(true, false, out, [&now] { return now; });
        p.Start("Scanning", 4);
        for (uint32_t line = 1; line <= 4; ++line) {
            p.Update(line);
            now += 1;
        }
    }
    // The progress object is gone by now, so nothing writes to the stream any more. Closing it
    // brings text and size up to date; the buffer then belongs to the caller, who frees it.
    std::fclose(out);
    EXPECT_EQ(std::string(text, size),
              "Scanning: 0%\nScanning: 25%\nScanning: 50%, about 2 s left\n"
              "Scanning: 75%, about 1 s left\nScanning: 100%\n");
    std::free(text);
}

TEST(StartupReport, EveryPhaseHasWordsAndTheToolsStepShowsAtOnce) {
    for (uint8_t phase : {kPhasePoweringUp, kPhaseHoming, kPhaseWarmingLights, kPhaseCalibrating,
                          kPhaseMovingToPage})
        EXPECT_STRNE(ktscan_cli::StartupPhaseText(phase), "") << int(phase);
    EXPECT_STREQ(ktscan_cli::StartupPhaseText(kPhaseNone), "");
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    { ktscan_cli::StartupReport report(true, false, "opening the scanner", out); }
    { ktscan_cli::StartupReport report(false, false, "not shown", out); }
    std::fclose(out);
    const std::string shown(text, size);
    std::free(text);
    // A value no report can show, so the check below fails if nothing was read into it.
    double seconds = -1;
    // The time taken varies from run to run, so it is read as a number instead of being compared
    // as text.
    ASSERT_EQ(std::sscanf(shown.c_str(), "Starting: opening the scanner (%lf s)\n", &seconds), 1)
        << shown;
    EXPECT_GE(seconds, 0);
    // The first argument of the second report is false, which must keep it silent.
    EXPECT_EQ(shown.find("not shown"), std::string::npos) << shown;
}
