// The command line's own logic without a scanner: the page plan (what the driver is asked for
// and how its lines become the image), batch names, option parsing, temporary names, and the
// reason given for a device the driver could not open.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ktscan/ktscan.h"

#include "options.h"
#include "output_file.h"
#include "page_plan.h"
#include "progress.h"
#include "session.h"

namespace ktscan_cli {
namespace {

ScanOptions Parse(std::vector<std::string> args, UsageError* error, bool* ok) {
    args.insert(args.begin(), "scan");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ScanOptions o;
    *ok = ParseScanOptions(static_cast<int>(args.size()), argv.data(), &o, error);
    return o;
}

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
        const uint32_t step = 600u / dpi;
        for (uint32_t pixels : {1u, 3u, 7u, 8u, 9u, 13u, 300u, 301u}) {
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
                EXPECT_EQ(p.request.Width % (8 * step), 0u);
                EXPECT_GE(p.request.Width, kMinLineartWidthUnits);
                EXPECT_LE(p.request.Left + p.request.Width, kAreaWidthUnits);
                EXPECT_EQ(p.request.Left + p.crop_left * step, left);
                EXPECT_EQ(p.driver_pixels, p.request.Width / step);
                EXPECT_LE(p.crop_left + pixels, p.driver_pixels);
            }
        }
    }
}

// Where no whole-byte window fits on the glass (the whole width at 75 or 150 dpi), the tool
// thresholds the scanner's gray as the driver's threshold tables would.
TEST(PagePlan, WholeWidthLineartAtLowResolutionIsThresholdedGray) {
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
        EXPECT_TRUE(p.invert_bits);
        EXPECT_EQ(p.request.Invert, 0);
        EXPECT_EQ(p.request.Mode, 2);
    }
    EXPECT_EQ(LineArtThreshold(0), 141);
    EXPECT_EQ(LineArtThreshold(128), 141);
    EXPECT_EQ(LineArtThreshold(1), 1);
    EXPECT_EQ(LineArtThreshold(127), 140);
    EXPECT_EQ(LineArtThreshold(255), 254);
}

TEST(PagePlan, AnAreaWithoutAWholePixelIsRefused) {
    struct Case {
        double width_mm, height_mm;
        uint16_t dpi;
    };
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
    EXPECT_EQ(out[0], 0b10110011);
    EXPECT_EQ(out[1], 0b10000000);  // the bits past the width are 0
}

TEST(RowConverter, GrayFromColourIsAChannelOrTheLuminance) {
    const uint8_t red[6] = {255, 0, 0, 255, 255, 0};  // red, yellow
    struct Case {
        GrayLight light;
        uint8_t first, second;
    };
    for (Case c : {Case{GrayLight::Red, 255, 255}, Case{GrayLight::Blue, 0, 0},
                   Case{GrayLight::Luminance, 76, 226}}) {
        ScanOptions o;
        o.mode = ColorMode::Gray;
        o.gray_light = c.light;
        o.resolution = 600;
        o.width_mm = 2 * 25.4 / 600;
        PagePlan p;
        std::string error;
        ASSERT_TRUE(PlanPage(o, &p, &error));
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
    for (Good g : {Good{"pg-%03d.png", 7, "pg-007.png"}, Good{"p%d.png", 12, "p12.png"},
                   Good{"a%%b%d", 3, "a%b3"}, Good{"x%-4d.tif", 5, "x5   .tif"},
                   Good{"%+d", 5, "+5"}, Good{"scan.pdf", 1, "scan.pdf"}}) {
        BatchPattern p;
        UsageError e;
        ASSERT_TRUE(ParseBatchPattern(g.text, &p, &e)) << g.text << ": " << e.message;
        EXPECT_EQ(p.Name(g.page), g.name) << g.text;
    }
    for (const char* bad : {"%s.png", "%n", "%d%d", "%10d", "%*d", "%.3d", "%ld", "%x", "p%",
                            "%99999999999d", "%#d"}) {
        BatchPattern p;
        UsageError e;
        EXPECT_FALSE(ParseBatchPattern(bad, &p, &e)) << bad;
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
    EXPECT_FALSE(o.width_mm || o.height_mm);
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
        EXPECT_LE(p.request.Left + p.request.Width, kAreaWidthUnits);
        EXPECT_LE(p.request.Top + p.request.Height, kAreaHeightUnits);
    }
}

TEST(OutputFile, TemporaryNameFitsBesideALongName) {
    const std::string dir = "/some/dir/";
    for (size_t n : {1u, 200u, 247u, 248u, 255u}) {
        const std::string pattern = TemporaryPattern(dir + std::string(n, 'a') + ".png");
        const std::string base = pattern.substr(dir.size());
        EXPECT_LE(base.size(), 255u) << n;
        EXPECT_EQ(base[0], '.');
        EXPECT_EQ(base.substr(base.size() - 7), ".XXXXXX");
        EXPECT_EQ(pattern.substr(0, dir.size()), dir);
    }
    EXPECT_EQ(TemporaryPattern("page.png"), "./.page.png.XXXXXX");
}

// A device the driver could not open always gets a reason: the problem found on a second look,
// or, when the second look opens it (a failure that did not last), that it opened then.
TEST(DeviceFailureReason, SaysWhyOrThatTheDeviceOpenedWhenTriedAgain) {
    char dir[] = "/tmp/ktscan-reason-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string listening = std::string(dir) + "/listening.sock";
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", listening.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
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
        EXPECT_EQ(DeviceFailureReason(c.path).rfind(c.reason, 0), 0u)
            << DeviceFailureReason(c.path);
    }
    close(fd);
    unlink(listening.c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace ktscan_cli

// The time left: the rate of the lines so far applied to the lines to come, once a line has
// come and a second has passed.
TEST(Progress, TheEstimateOfTheTimeLeftFollowsTheRateSoFar) {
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
    double now = 100;
    {
        ktscan_cli::Progress p(true, false, out, [&now] { return now; });
        p.Start("Scanning", 4);
        for (uint32_t line = 1; line <= 4; ++line) {
            p.Update(line);
            now += 1;
        }
    }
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
    double seconds = -1;
    ASSERT_EQ(std::sscanf(shown.c_str(), "Starting: opening the scanner (%lf s)\n", &seconds), 1)
        << shown;
    EXPECT_GE(seconds, 0);
    EXPECT_EQ(shown.find("not shown"), std::string::npos) << shown;
}
