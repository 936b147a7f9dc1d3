// Documents on the glass: PNG and PNM loading, refusal of bad files, the test chart's
// features, and the ground truth of scan areas.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/document.h"
#include "sim/row_document.h"

namespace {

// A uniquely named file under /tmp that lives as long as the object. The destructor removes it, so
// a test must keep the object in scope while a reader uses its path.
class TempFile {
  public:
    // mkstemp needs the X run at the end of its template, so the suffix can't be part of it. The
    // file is created first, then renamed to carry the suffix.
    explicit TempFile(const std::string& suffix) {
        char tmpl[] = "/tmp/ktsim_doc_XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        base_ = tmpl;
        path_ = base_ + suffix;
        rename(base_.c_str(), path_.c_str());
    }
    ~TempFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }
    // Replaces the whole content. The temporary stream is closed at the end of the statement, so
    // the bytes are in the file before a reader opens it.
    void Write(const std::string& bytes) const { std::ofstream(path_, std::ios::binary) << bytes; }

  private:
    std::string base_, path_;
};

TEST(Documents, ReadsPnmGrayAndColourAtBothDepths) {
    TempFile gray(".pgm"), colour(".ppm"), deep(".pgm");
    // The explicit length of 6 keeps the pixel bytes after the leading \x00; built from the bare
    // literal, the string would end there.
    gray.Write(std::string("P5\n# a comment\n3 2\n255\n") +
               std::string("\x00\x80\xff\x10\x20\x30", 6));
    colour.Write(std::string("P6 2 1 255\n") + std::string("\xff\x00\x00\x00\x00\xff", 6));
    // PNM stores 16-bit samples high byte first, so these are 0xFFFF and 0x8000, expected below as
    // 255 and 128.
    deep.Write(std::string("P5 2 1 65535\n") + std::string("\xff\xff\x80\x00", 4));
    std::string error;
    auto g = ktsim::LoadDocument(gray.path(), &error);
    ASSERT_TRUE(g) << error;
    EXPECT_EQ(g->Width(), 3);
    EXPECT_EQ(g->Height(), 2);
    std::vector<uint8_t> scratch;
    const uint8_t* row = g->Row(0, scratch);
    // Gray comes back as three equal bytes per pixel: pixel 1 is at bytes 3 to 5 and pixel 2
    // starts at byte 6.
    EXPECT_EQ(row[3], 0x80);
    EXPECT_EQ(row[4], 0x80);
    EXPECT_EQ(row[6 + 2], 0xFF);
    auto c = ktsim::LoadDocument(colour.path(), &error);
    ASSERT_TRUE(c) << error;
    row = c->Row(0, scratch);
    EXPECT_EQ((std::vector<uint8_t>(row, row + 6)),
              (std::vector<uint8_t>{0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF}));
    auto d = ktsim::LoadDocument(deep.path(), &error);
    ASSERT_TRUE(d) << error;
    row = d->Row(0, scratch);
    EXPECT_EQ(row[0], 255);
    EXPECT_EQ(row[3], 128);
}

TEST(Documents, ReadsPng) {
    TempFile file(".png");
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = 4;
    img.height = 2;
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120,
                               1,  2,  3,  4,  5,  6,  7,  8,  9,  10,  11,  12};
    // The zero stride tells libpng that rows are packed, here 4 * 3 = 12 bytes each, which is why
    // row 1 is compared from px.begin() + 12.
    ASSERT_TRUE(png_image_write_to_file(&img, file.path().c_str(), 0, px.data(), 0, nullptr));
    std::string error;
    auto doc = ktsim::LoadDocument(file.path(), &error);
    ASSERT_TRUE(doc) << error;
    EXPECT_EQ(doc->Width(), 4);
    std::vector<uint8_t> scratch;
    const uint8_t* row = doc->Row(1, scratch);
    EXPECT_EQ(std::vector<uint8_t>(row, row + 12), std::vector<uint8_t>(px.begin() + 12, px.end()));
}

// Documents read row by row near the carriage give the rows the whole-image reader gives, in
// any order of asking (a PNG is decoded again from the top for an earlier row).
TEST(Documents, RowByRowReadingAgreesWithTheWholeImage) {
    constexpr int kW = 37, kH = 150;  // more rows than a PNG keeps decoded
    // The sum wraps modulo 256, for example x = 36, y = 149, c = 2 gives 799, stored as 31.
    // Neighbouring rows still differ by 3 modulo 256, more than the tolerance of the comparison
    // below.
    auto value = [](int x, int y, int c) { return static_cast<uint8_t>(x * 7 + y * 3 + c * 50); };
    std::string ppm = "P6\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
    std::string pgm16 = "P5 " + std::to_string(kW) + " " + std::to_string(kH) + " 65535\n";
    std::vector<uint8_t> rgb, rgba, gray;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            for (int c = 0; c < 3; ++c) {
                ppm += static_cast<char>(value(x, y, c));
                rgb.push_back(value(x, y, c));
                rgba.push_back(value(x, y, c));
            }
            // Alpha repeats 0, 128, 255, 255 across the columns, so both readers must treat
            // transparent, half transparent and opaque pixels alike.
            rgba.push_back(static_cast<uint8_t>(x % 4 == 0 ? 0 : x % 4 == 1 ? 128 : 255));
            gray.push_back(value(x, y, 1));
            // High byte first: the sample is 256 * value(x, y, 2) + value(x, y, 0). The low byte
            // varies too, so the readers must agree on how they reduce it to 8 bits.
            pgm16 += static_cast<char>(value(x, y, 2));
            pgm16 += static_cast<char>(value(x, y, 0));
        }
    TempFile colourPnm(".ppm"), deepPnm(".pgm"), colourPng(".png"), alphaPng(".png"),
        grayPng(".png");
    colourPnm.Write(ppm);
    deepPnm.Write(pgm16);
    auto writePng = [&](const TempFile& f, uint32_t format, const std::vector<uint8_t>& px) {
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        img.width = kW;
        img.height = kH;
        img.format = format;
        return png_image_write_to_file(&img, f.path().c_str(), 0, px.data(), 0, nullptr) != 0;
    };
    ASSERT_TRUE(writePng(colourPng, PNG_FORMAT_RGB, rgb));
    ASSERT_TRUE(writePng(alphaPng, PNG_FORMAT_RGBA, rgba));
    ASSERT_TRUE(writePng(grayPng, PNG_FORMAT_GRAY, gray));
    // One full pass downwards, then jumps: back from 149 to 3, far ahead, back again, one step on
    // (80, 81), to the top, and one step back (120, 119).
    const std::vector<int> order = [] {
        std::vector<int> o;
        for (int y = 0; y < kH; ++y) o.push_back(y);
        for (int y : {3, 149, 80, 81, 0, 120, 119}) o.push_back(y);
        return o;
    }();
    for (const TempFile* f : {&colourPnm, &deepPnm, &colourPng, &alphaPng, &grayPng}) {
        SCOPED_TRACE(f->path());
        std::string error;
        auto whole = ktsim::LoadDocument(f->path(), &error);
        ASSERT_TRUE(whole) << error;
        auto rows = ktsim::OpenRowDocument(f->path(), &error);
        ASSERT_TRUE(rows) << error;
        ASSERT_EQ(rows->Width(), kW);
        ASSERT_EQ(rows->Height(), kH);
        // One buffer per reader, so fetching the second row can't overwrite the first before they
        // are compared.
        std::vector<uint8_t> a, b;
        for (int y : order) {
            const uint8_t* want = whole->Row(y, a);
            const uint8_t* got = rows->Row(y, b);
            // A difference of 1 leaves room for rounding, but a row off by one would differ by at
            // least 3 in the opaque pixels.
            for (int i = 0; i < 3 * kW; ++i)
                ASSERT_NEAR(int(got[i]), int(want[i]), 1) << "row " << y << " byte " << i;
        }
    }
}

// One refused input. The name becomes part of the test's name, so it must be unique and use only
// letters, digits and underscores; `says` is a piece of text the error must contain.
struct BadFile {
    const char* name;
    std::string content;
    const char* says;
};

class BadDocuments : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadDocuments, AreRefusedWithAReason) {
    // The suffix is the same for every case, so the differing reasons have to come from the
    // content.
    TempFile f(".img");
    f.Write(GetParam().content);
    std::string error;
    EXPECT_FALSE(ktsim::LoadDocument(f.path(), &error));
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

// Each content aims at one check. "truncated" announces 4 * 4 = 16 bytes and brings 3. "huge" has
// no pixels at all, yet must be refused for its size and not for being short. "broken_png" has the
// right 8-byte signature followed by junk.
INSTANTIATE_TEST_SUITE_P(
    All, BadDocuments,
    ::testing::Values(BadFile{"empty", "", "too short"},
                      BadFile{"text", "hello world", "neither PNG nor"},
                      BadFile{"ascii_pnm", "P3 1 1 255 0 0 0", "neither PNG nor"},
                      BadFile{"truncated", std::string("P5 4 4 255\n") + "abc", "shorter"},
                      BadFile{"huge", "P5 100000 100000 255\n", "outside"},
                      BadFile{"zero_maxval", "P5 1 1 0\n\x01", "maxval"},
                      BadFile{"bad_header", "P6 x 1 255\n", "malformed"},
                      BadFile{"broken_png", "\x89PNG\r\n\x1a\nxxxxxxxx", "PNG"}),
    [](const auto& info) { return std::string(info.param.name); });

// A PNG cut short is refused by both readers, as a short PNM is, instead of coming out with
// its missing rows blank; the whole file is read.
TEST(Documents, ATruncatedPngIsRefused) {
    constexpr int kW = 64, kH = 64;
    std::vector<uint8_t> px(kW * kH);
    uint32_t seed = 1;
    // A fixed seed gives the same noise on each run; the first byte is 1103527590 >> 24 = 65. The
    // top byte is taken because the low byte of this generator repeats within 256 steps and would
    // compress well.
    for (uint8_t& p : px) p = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    TempFile whole(".png");
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = kW;
    img.height = kH;
    img.format = PNG_FORMAT_GRAY;
    ASSERT_TRUE(png_image_write_to_file(&img, whole.path().c_str(), 0, px.data(), 0, nullptr));
    std::ifstream in(whole.path(), std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 2000u);  // noise: the image data is most of the file
    std::string error;
    // Both readers must accept the uncut file first; otherwise the refusals below would prove
    // nothing about the cut.
    ASSERT_TRUE(ktsim::LoadDocument(whole.path(), &error)) << error;
    ASSERT_TRUE(ktsim::OpenRowDocument(whole.path(), &error)) << error;
    // Cut in the image data, and cut just before the end chunk.
    for (size_t keep : {bytes.size() / 2, bytes.size() - 12, bytes.size() - 1}) {
        // The end chunk is 12 bytes: length, type and checksum, with no data. Keeping size - 12
        // drops it whole, and size - 1 loses only the last checksum byte.
        SCOPED_TRACE(keep);
        TempFile cut(".png");
        cut.Write(bytes.substr(0, keep));
        // Cleared before each call so that text left by an earlier refusal can't satisfy the
        // search.
        error.clear();
        EXPECT_FALSE(ktsim::LoadDocument(cut.path(), &error));
        EXPECT_NE(error.find("PNG"), std::string::npos) << error;
        error.clear();
        // The row reader has to refuse on opening, before any row is asked for.
        EXPECT_FALSE(ktsim::OpenRowDocument(cut.path(), &error));
        EXPECT_NE(error.find("shorter than its image"), std::string::npos) << error;
    }
}

TEST(Documents, MissingFileIsRefused) {
    std::string error;
    // The directory is missing too, so opening fails whatever rights the test runs with.
    EXPECT_FALSE(ktsim::LoadDocument("/nonexistent/dir/page.png", &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(TestChart, HasItsFeaturesWhereTheyAreDrawn) {
    auto chart = ktsim::TestChart();
    ASSERT_EQ(chart->Width(), 5104);
    ASSERT_EQ(chart->Height(), 7016);
    std::vector<uint8_t> s;
    // Fetches the row anew for each call and copies out one byte, so no pointer into `s` outlives
    // the next call.
    auto px = [&](int x, int y, int c) { return chart->Row(y, s)[3 * x + c]; };
    EXPECT_EQ(px(150, 150, 0), 0) << "registration cross centre";
    EXPECT_EQ(px(5104 - 150, 7016 - 150, 1), 0);
    EXPECT_EQ(px(10, 10, 0), 255) << "white margin";
    EXPECT_LT(px(300, 500, 1), px(2500, 500, 1)) << "ramp rises";
    EXPECT_LT(px(2500, 500, 1), px(4800, 500, 1));
    EXPECT_EQ(px(500, 1500, 0), 255) << "red patch";
    // Red at 255 would also hold on white paper; green at 0 tells the patch from it.
    EXPECT_EQ(px(500, 1500, 1), 0);
    // Patches are counted in steps of 560 from x = 300, so this is x = 1520, in the third one.
    EXPECT_EQ(px(300 + 2 * 560 + 100, 1500, 2), 255) << "blue patch";
    EXPECT_EQ(px(300, 3000, 0), 0) << "first 1-pixel vertical line";
    EXPECT_EQ(px(301, 3000, 0), 255) << "its gap";
    EXPECT_EQ(px(1000, 3700, 0), 0) << "first 1-pixel horizontal line";
    EXPECT_EQ(px(1000, 3701, 0), 255);
}

TEST(GroundTruth, IsTheBoxMeanAtEveryResolution) {
    // A 16 x 16 document: value = 16 * y + x in green, x in red, y in blue.
    ktsim::Image img{16, 16, 3, {}};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            img.pixels.push_back(static_cast<uint8_t>(x));
            // The largest value is 16 * 15 + 15 = 255, so each pixel has its own green value and
            // none wraps.
            img.pixels.push_back(static_cast<uint8_t>(16 * y + x));
            img.pixels.push_back(static_cast<uint8_t>(y));
        }
    auto doc = ktsim::MakeImageDocument(img);
    struct Case {
        int xres, yres;
        int w, h;
        // At 300 x 300 the first box holds 0, 1, 16 and 17, mean 8.5, rounded up to 9. At 75 x 75
        // it is 8 x 8 pixels with mean 59.5, giving 60. At 300 x 600 it is just 0 and 1, giving 1.
        uint8_t gray00;  // green mean of the first output pixel
    } cases[] = {{600, 600, 16, 16, 0}, {300, 300, 8, 8, 9},    {150, 150, 4, 4, 26},
                 {75, 75, 2, 2, 60},    {600, 1200, 16, 32, 0}, {300, 600, 8, 16, 1}};
    for (const auto& c : cases) {
        ktsim::Image g =
            ktsim::GroundTruth(doc.get(), {0, 0, 16, 16}, ktsim::ScanMode::Gray, c.xres, c.yres);
        EXPECT_EQ(g.width, c.w) << c.xres;
        EXPECT_EQ(g.height, c.h) << c.yres;
        EXPECT_EQ(g.channels, 1);
        EXPECT_EQ(g.At(0, 0), c.gray00) << c.xres << "x" << c.yres;
    }
    ktsim::Image colour =
        ktsim::GroundTruth(doc.get(), {2, 4, 8, 8}, ktsim::ScanMode::Color, 300, 300);
    EXPECT_EQ(colour.At(0, 0, 0), 3);  // mean of x = 2, 3, rounded half up
    EXPECT_EQ(colour.At(0, 0, 2), 5);  // mean of y = 4, 5
    // 1200 lines per inch see every row twice.
    ktsim::Image fine =
        ktsim::GroundTruth(doc.get(), {0, 0, 16, 16}, ktsim::ScanMode::Gray, 600, 1200);
    EXPECT_EQ(fine.At(5, 6), fine.At(5, 7));
    // Output row 6 at 1200 lines comes from document row 6 / 2 = 3, so the value is 53.
    EXPECT_EQ(fine.At(5, 6), 16 * 3 + 5);
    // Outside the document the lid is white.
    ktsim::Image out =
        ktsim::GroundTruth(doc.get(), {10, 10, 12, 12}, ktsim::ScanMode::Gray, 600, 600);
    // The area starts at 10, so this pixel is document position (21, 21), past the last one at 15.
    EXPECT_EQ(out.At(11, 11), 255);
}

}  // namespace
