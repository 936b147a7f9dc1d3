// What the web page sends for a scan, read into a ticket, and what it is told when a scan fails.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "web_messages.h"
#include "web_settings.h"

namespace ktscan_serve {
namespace {

using ktscan_cli::ColorMode;
using ktscan_cli::Format;
using ktscan_cli::GrayLight;

TEST(WebSettings, ReadsEachModeFormatAndTheAreaOnThePixelGrid) {
    WebScanSettings s;
    std::string error;
    ASSERT_TRUE(
        ReadWebScanSettings(R"({"mode":"gray-red","resolution":150,"format":"jpeg","quality":60,)"
                            R"("area":{"left":10,"top":20.3,"width":50,"height":30}})",
                            &s, &error))
        << error;
    EXPECT_EQ(s.ticket.mode, ColorMode::Gray);
    EXPECT_EQ(s.ticket.gray_light, GrayLight::Red);
    EXPECT_EQ(s.ticket.resolution, 150);
    EXPECT_EQ(s.ticket.format, Format::Pnm) << "the store keeps an anymap";
    // The chosen format is kept apart from the ticket's: the scan delivers an anymap, and this one
    // applies when the page is written out.
    EXPECT_EQ(s.format, Format::Jpeg);
    EXPECT_EQ(s.jpeg_quality, 60);
    // 1/600 inch on the grid of 4 units (150 dpi): 10 mm = 236.2 -> 236, 20.3 mm = 479.5 -> 480.
    EXPECT_EQ(s.ticket.area.left, 236);
    EXPECT_EQ(s.ticket.area.top, 480);
    // A millimetre is 600 / 25.4 = 23.62 units. 1181.1 / 4 = 295.3 gives 295 x 4 = 1180, and 708.7
    // / 4 = 177.2 gives 177 x 4 = 708. The top edge above shows that an edge goes to the nearest
    // step, not down: 479.5 / 4 = 119.9 gives 120 x 4 = 480.
    EXPECT_EQ(s.ticket.area.width, 1180);  // 50 mm = 1181.1
    EXPECT_EQ(s.ticket.area.height, 708);  // 30 mm = 708.7
    // `s` still holds red light from the scan above, so the first case also shows that a mode
    // naming no light sets green instead of leaving the old value.
    for (const auto& [name, mode, light] :
         {std::tuple{"color", ColorMode::Color, GrayLight::Green},
          std::tuple{"gray", ColorMode::Gray, GrayLight::Green},
          std::tuple{"gray-blue", ColorMode::Gray, GrayLight::Blue},
          std::tuple{"gray-luminance", ColorMode::Gray, GrayLight::Luminance},
          std::tuple{"lineart", ColorMode::Lineart, GrayLight::Green}}) {
        ASSERT_TRUE(ReadWebScanSettings(std::string(R"({"mode":")") + name + "\"}", &s, &error));
        EXPECT_EQ(s.ticket.mode, mode) << name;
        EXPECT_EQ(s.ticket.gray_light, light) << name;
    }
}

TEST(WebSettings, TheDefaultsAreTheWholeGlassInColourAt300Dpi) {
    WebScanSettings s;
    std::string error;
    // An empty object is a valid request with everything left to the defaults; an empty body is
    // refused in the next test.
    ASSERT_TRUE(ReadWebScanSettings("{}", &s, &error)) << error;
    EXPECT_EQ(s.ticket.mode, ColorMode::Color);
    EXPECT_EQ(s.ticket.resolution, 300);
    EXPECT_EQ(s.format, Format::Pdf);
    EXPECT_EQ(s.ticket.area.width, ktscan_cli::kAreaWidthUnits);
    EXPECT_EQ(s.ticket.area.height, ktscan_cli::kAreaHeightUnits);
    // An area reaching past the glass is cut at its edge.
    ASSERT_TRUE(ReadWebScanSettings(
        R"({"resolution":75,"area":{"left":200,"top":0,"width":100,"height":400}})", &s, &error));
    // At 75 dpi the grid is 600 / 75 = 8 units. 200 mm + 100 mm is about 7087 units, past the edge
    // at 5104, so the width is shortened and the left edge stays. Checking the sum makes the
    // result independent of how the left edge was rounded.
    EXPECT_EQ(s.ticket.area.left + s.ticket.area.width, 5104 / 8 * 8);
    EXPECT_EQ(s.ticket.area.height, ktscan_cli::kAreaHeightUnits / 8 * 8);
    // At a made resolution the whole glass ends on its last whole pixel (12/600 inch at 50 dpi).
    ASSERT_TRUE(ReadWebScanSettings(R"({"resolution":50})", &s, &error)) << error;
    // 5104 / 12 = 425.3, so 425 whole pixels: 425 x 12 = 5100. The height is 584 x 12 = 7008.
    EXPECT_EQ(s.ticket.area.width, 5100);
    EXPECT_EQ(s.ticket.area.height, 7008);
}

TEST(WebSettings, RefusesWhatItCannotScanSayingWhy) {
    const char* bad[] = {
        "",
        "[]",
        "not json",
        R"({"mode":"sepia"})",
        R"({"mode":3})",
        R"({"resolution":250})",
        R"({"resolution":1200})",
        R"({"resolution":"150"})",
        R"({"format":"gif"})",
        R"({"quality":0})",
        R"({"quality":101})",
        R"({"area":"A4"})",
        R"({"area":{"left":-1}})",
        R"({"area":{"width":0}})",
        R"({"area":{"left":"1"}})",
        R"({"area":{"left":1e300}})",
        R"({"area":{"left":300,"width":10}})",  // beyond the glass
    };
    // An area that starts on the glass is trimmed, but one starting at 300 mm (about 7087 units)
    // has nothing left to scan and is refused. 1e300 fits no integer, so the range has to be
    // checked before the value is converted.
    for (const char* body : bad) {
        // Fresh objects for each body, so a message left by the one before cannot pass for this
        // one's.
        WebScanSettings s;
        std::string error;
        EXPECT_FALSE(ReadWebScanSettings(body, &s, &error)) << body;
        EXPECT_FALSE(error.empty()) << body;
    }
}

TEST(WebMessages, EachScannerErrorSaysWhatHappenedAndWhatToDo) {
    struct Case {
        const char* reason;
        const char* error;
    };
    const Case cases[] = {
        {"setting up the scan (SetScanParameter) failed: error 155 (ErrIo): a transfer failed",
         "unplugged"},
        {"opening failed: error 1 (ErrNoDevice): the scanner's device could not be opened",
         "no-scanner"},
        {"the virtual scanner could not be started (see the server's log)", "no-scanner"},
        {"starting the scan (StartScan) failed: error 176 (ErrMotorTimeout): the carriage did not "
         "stop",
         "motor"},
        {"starting the scan (StartScan) failed: error 180 (ErrMotorStopTimeout): ...", "motor"},
        {"starting the scan (StartScan) failed: error 177 (ErrStripNotFound): ...", "light"},
        {"starting the scan (StartScan) failed: error 178 (ErrExposureCalibration): ...", "light"},
        {"starting the scan (StartScan) failed: error 150 (ErrBusy): ...", "busy-elsewhere"},
        {"reading line 3 (ReadScan) failed: error 173 (ErrDataTimeout): ...", "unplugged"},
        {"something nobody foresaw", "failed"},
    };
    // Several driver errors share one key, as 176 and 180 both give "motor". A reason that matches
    // nothing must still give "failed" with a message and advice, so the page has something to
    // show.
    for (const Case& c : cases) {
        const Explanation e = ExplainFailure(c.reason);
        EXPECT_EQ(e.error, c.error) << c.reason;
        EXPECT_FALSE(e.message.empty()) << c.reason;
        EXPECT_FALSE(e.advice.empty()) << c.reason;
    }
    // This is the server's own busy state, with its wording fixed here; ErrBusy from the driver
    // gives "busy-elsewhere" above.
    EXPECT_EQ(ExplainBusy().message, "Busy, scanning for another user.");
}

}  // namespace
}  // namespace ktscan_serve
