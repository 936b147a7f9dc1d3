// Judges one page of the web page's PDF, rendered by poppler (pdftoppm -gray), against the
// virtual scanner's ground truth of the area it was scanned from:
//   web_pdf_page_check PGM MODE LEFT TOP WIDTH HEIGHT DPI CLOCK   (the area in 1/600 inch)
// CLOCK: virtual (a server on the driver's virtual clock: the page must lie exactly on the
// truth) or real (as the command line's real-time scans are judged).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "picture.h"
#include "truth_match.h"

namespace {

char** g_args = nullptr;

TEST(WebPdfPage, MatchesTheGroundTruth) {
    const cli_test::Picture pic = cli_test::ReadPnm(g_args[1]);
    ASSERT_TRUE(pic.error.empty()) << pic.error;
    const std::string mode = g_args[2];
    const cli_test::Area area{std::atoi(g_args[3]), std::atoi(g_args[4]), std::atoi(g_args[5]),
                              std::atoi(g_args[6])};
    const int dpi = std::atoi(g_args[7]);
    EXPECT_EQ(pic.width, uint32_t(area.width * dpi / 600));
    EXPECT_EQ(pic.height, uint32_t(area.height * dpi / 600));
    cli_test::ExpectMatchesTruth(pic,
                                 mode == "color" ? cli_test::Mode::Color : cli_test::Mode::Gray,
                                 area, dpi, cli_test::Clock::Real);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 9) {
        std::fprintf(stderr,
                     "usage: web_pdf_page_check PGM MODE LEFT TOP WIDTH HEIGHT DPI virtual|real\n");
        return 2;
    }
    g_args = argv;
    return RUN_ALL_TESTS();
}
