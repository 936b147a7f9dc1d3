// The web page's collected pages: kept, listed, turned, reordered and removed by the store, and
// encoded back as their own format, as thumbnails and as one PDF of all pages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image_writer.h"
#include "page_image.h"
#include "page_output.h"
#include "page_store.h"

namespace ktscan_serve {
namespace {

using ktscan_cli::Format;
using ktscan_cli::ImageInfo;
using ktscan_cli::PixelKind;

// mkdtemp replaces the six X's in place, so the returned string is the path of the directory just
// made. A new one for each call keeps the index and pages of one store out of another's way. A
// helper that returns a value cannot use ASSERT, hence EXPECT here and in the helpers below.
std::string TempDir() {
    std::string pattern = ::testing::TempDir() + "page_store_XXXXXX";
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    return pattern;
}

// Encodes `rows` (the driver's form) through the tool's writer into a string.
std::string Encode(Format format, const ImageInfo& info,
                   const std::vector<std::vector<uint8_t>>& rows) {
    std::string bytes;
    // The stream is given the address of `sink`, and the lambda refers to `bytes`, so both must
    // live until the stream is closed.
    ktscan_cli::ByteSink sink = [&](const uint8_t* d, size_t n) {
        bytes.append(reinterpret_cast<const char*>(d), n);
        return true;
    };
    FILE* out = OpenSinkStream(&sink);
    ktscan_cli::ImageWriter writer(format, out, 90);
    EXPECT_TRUE(writer.Begin(info));
    // WriteRow gets a bare pointer and cannot check the row's length: each row must hold the full
    // width given in `info`, packed for its pixel kind (10 pixels of line art are 2 bytes).
    for (const auto& row : rows) EXPECT_TRUE(writer.WriteRow(row.data()));
    EXPECT_TRUE(writer.EndPage() && writer.Finish());
    // Closing flushes what stdio still buffers; `bytes` is whole only after this.
    std::fclose(out);
    return bytes;
}

// A page as the server keeps it: the anymap the job delivers, written into the store.
std::string AddPage(PageStore& store, const ImageInfo& info,
                    const std::vector<std::vector<uint8_t>>& rows, Format format = Format::Pnm) {
    // The bytes are an anymap whatever `format` says. `format` goes into the record alone and is
    // what the page is encoded to when it is written out.
    const std::string pnm = Encode(Format::Pnm, info, rows);
    PageFile file;
    std::string error;
    EXPECT_TRUE(store.Create(&file, &error)) << error;
    EXPECT_TRUE(file.Write(reinterpret_cast<const uint8_t*>(pnm.data()), pnm.size()));
    PageRecord record;
    // Only the resolution is filled in. The width a later test finds in the list therefore comes
    // from the store, not from this record.
    record.image.x_dpi = info.x_dpi;
    record.format = format;
    record.mode = "Gray";
    EXPECT_TRUE(store.Keep(&file, record, &error)) << error;
    // Keep reports no id, so it is taken from the end of the list: this relies on a new page being
    // appended after those already there.
    const auto pages = store.List();
    return pages.empty() ? "" : pages.back().id;
}

// The page `id` written in its format and decoded again as an anymap.
std::string Download(PageStore& store, const std::string& id) {
    StoredPage page;
    // The turns are part of the record, so it is looked up afresh on each call: a Rotate between
    // two downloads shows in the second one.
    EXPECT_TRUE(store.Find(id, &page.record, &page.path));
    std::string bytes, error;
    ktscan_cli::ByteSink sink = [&](const uint8_t* d, size_t n) {
        bytes.append(reinterpret_cast<const char*>(d), n);
        return true;
    };
    FILE* out = OpenSinkStream(&sink);
    EXPECT_TRUE(WritePage(page, out, nullptr, &error)) << error;
    std::fclose(out);
    return bytes;
}

// The pixels of an anymap.
std::vector<uint8_t> Pixels(const std::string& pnm, ImageInfo* info) {
    size_t offset = 0;
    EXPECT_TRUE(
        ParseAnymap(reinterpret_cast<const uint8_t*>(pnm.data()), pnm.size(), info, &offset));
    return {pnm.begin() + long(offset), pnm.end()};
}

TEST(PageStore, TurnsAPageByQuarterTurnsClockwise) {
    // 3 x 2 gray:  1 2 3
    //              4 5 6
    const ImageInfo info{3, 2, PixelKind::Gray, 150, 150};
    struct Case {
        int turns;
        uint32_t width, height;
        std::vector<uint8_t> pixels;
    };
    // One turn of the 3 x 2 page gives 2 x 3, its top row being the old left column read upwards:
    // 4 1, then 5 2, then 6 3. Four turns must give the first picture again, so the count has to
    // wrap.
    const Case cases[] = {
        {0, 3, 2, {1, 2, 3, 4, 5, 6}}, {1, 2, 3, {4, 1, 5, 2, 6, 3}}, {2, 3, 2, {6, 5, 4, 3, 2, 1}},
        {3, 2, 3, {3, 6, 2, 5, 1, 4}}, {4, 3, 2, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        // A new store for each case, so that turns do not add up from one case to the next.
        PageStore store;
        std::string error;
        ASSERT_TRUE(store.Open(TempDir(), {}, &error)) << error;
        const std::string id = AddPage(store, info, {{1, 2, 3}, {4, 5, 6}});
        for (int i = 0; i < c.turns; ++i) ASSERT_TRUE(store.Rotate(id));
        ImageInfo got;
        EXPECT_EQ(Pixels(Download(store, id), &got), c.pixels) << c.turns << " turns";
        EXPECT_EQ(got.width, c.width);
        EXPECT_EQ(got.height, c.height);
    }
}

TEST(PageStore, TurnsLineArtWhoseWidthIsNotWholeBytes) {
    // 10 x 2, the driver's form (1 = light): row 0 has only its first pixel dark, row 1 only
    // its last.
    const ImageInfo info{10, 2, PixelKind::Lineart, 150, 150};
    PageStore store;
    std::string error;
    ASSERT_TRUE(store.Open(TempDir(), {}, &error)) << error;
    // 0x7F is 0111 1111: pixel 0 dark, 1 to 7 light; 0xC0 makes pixels 8 and 9 light. In the
    // second row 0x80 leaves pixel 8 light and pixel 9 dark. The low six bits of each second byte
    // are padding.
    const std::string id = AddPage(store, info, {{0x7F, 0xC0}, {0xFF, 0x80}});
    ImageInfo got;
    // Unturned, the anymap (1 = dark) keeps the pixels (its pad bits mean nothing).
    std::vector<uint8_t> plain = Pixels(Download(store, id), &got);
    ASSERT_EQ(plain.size(), 4u);
    // Ten pixels leave two in the second byte of a row, so 0xC0 keeps pixels 8 and 9 and drops the
    // padding before the comparison.
    plain[1] &= 0xC0;
    plain[3] &= 0xC0;
    EXPECT_EQ(plain, (std::vector<uint8_t>{0x80, 0x00, 0x00, 0x40}));
    ASSERT_TRUE(store.Rotate(id));
    // A quarter turn: 2 x 10, the dark first pixel of the top row is now top right, the dark
    // last pixel of the bottom row bottom left.
    const std::vector<uint8_t> turned = Pixels(Download(store, id), &got);
    ASSERT_EQ(got.width, 2u);
    ASSERT_EQ(got.height, 10u);
    ASSERT_EQ(turned.size(), 10u);
    // A turned row is two pixels in one byte: 0x80 is the left one, from the old bottom row, and
    // 0x40 the right one, from the old top row. The old column number becomes y, so the dark
    // pixels of columns 0 and 9 are found in rows 0 and 9.
    for (uint32_t y = 0; y < 10; ++y)
        EXPECT_EQ(turned[y] & 0xC0, y == 0 ? 0x40 : y == 9 ? 0x80 : 0x00) << "row " << y;
}

TEST(PageStore, KeepsOrderTurnsAndPagesAcrossARestartAndDropsWhatItDoesNotName) {
    const std::string dir = TempDir();
    const ImageInfo info{2, 2, PixelKind::Gray, 75, 75};
    std::string a, b, c, error;
    {
        // The inner scope ends this store before the second one opens the same directory, so what
        // the second one lists was read back from disk.
        PageStore store;
        ASSERT_TRUE(store.Open(dir, {}, &error)) << error;
        a = AddPage(store, info, {{1, 2}, {3, 4}});
        b = AddPage(store, info, {{5, 6}, {7, 8}}, Format::Png);
        c = AddPage(store, info, {{9, 9}, {9, 9}});
        ASSERT_TRUE(store.Reorder({c, a, b}));
        EXPECT_FALSE(store.Reorder({c, a})) << "every page once";
        // Three ids for three pages, yet b is missing: comparing the counts alone would let this
        // through.
        EXPECT_FALSE(store.Reorder({c, c, a})) << "every page once";
        EXPECT_FALSE(store.Reorder({c, a, "0123456789abcdef"}));
        ASSERT_TRUE(store.Rotate(a));
        // The order was c, a, b, so removing c leaves a, b, which is what the reopened store must
        // list. The refused reorders must have changed nothing.
        ASSERT_TRUE(store.Remove(c));
        EXPECT_FALSE(store.Remove(c));
    }
    // No page of the index has this name, so the next Open must delete it. The temporary stream is
    // closed at the end of the statement, before that Open.
    std::ofstream(dir + "/stray.part") << "cut off";
    PageStore again;
    ASSERT_TRUE(again.Open(dir, {}, &error)) << error;
    const auto pages = again.List();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].id, a);
    EXPECT_EQ(pages[0].turns, 1);
    EXPECT_EQ(pages[1].id, b);
    EXPECT_EQ(pages[1].format, Format::Png);
    EXPECT_EQ(pages[1].image.width, 2u);
    EXPECT_EQ(access((dir + "/stray.part").c_str(), F_OK), -1);
    EXPECT_EQ(access((dir + "/" + c + ".pnm").c_str(), F_OK), -1);
    again.Clear();
    EXPECT_TRUE(again.List().empty());
    EXPECT_EQ(access((dir + "/" + a + ".pnm").c_str(), F_OK), -1);
}

TEST(PageStore, RemovesPagesOlderThanItsAge) {
    const std::string dir = TempDir();
    const ImageInfo info{2, 1, PixelKind::Gray, 75, 75};
    std::string error, id;
    {
        PageStore store;
        ASSERT_TRUE(store.Open(dir, {}, &error)) << error;
        id = AddPage(store, info, {{1, 2}});
    }
    // A day and a second later (the index says when the page came).
    std::ifstream in(dir + "/index.json");
    std::stringstream text;
    text << in.rdbuf();
    std::string index = text.str();
    // The value runs from the key to the next comma or closing brace, so the edit works wherever
    // the member stands in its object. One page was added, so the first match is the right one.
    const size_t at = index.find("\"created\":");
    ASSERT_NE(at, std::string::npos);
    const size_t end = index.find_first_of(",}", at);
    // 86401 is 24 x 3600 + 1, one second past a day, the age limit that the default limits `{}`
    // give.
    index.replace(at, end - at, "\"created\":" + std::to_string(time(nullptr) - 86401));
    std::ofstream(dir + "/index.json") << index;
    PageStore later;
    // Opening alone must drop the old page and its file; no other call is made before the checks.
    ASSERT_TRUE(later.Open(dir, {}, &error)) << error;
    EXPECT_TRUE(later.List().empty());
    EXPECT_EQ(access((dir + "/" + id + ".pnm").c_str(), F_OK), -1);
}

TEST(PageStore, RefusesAPageBeyondItsBounds) {
    const ImageInfo info{4, 4, PixelKind::Gray, 75, 75};
    PageStore store;
    std::string error, why;
    PageStoreLimits limits;
    limits.max_pages = 2;
    limits.max_bytes = 1000;
    ASSERT_TRUE(store.Open(TempDir(), limits, &error)) << error;
    // With nothing stored, only the byte limit of 1000 can decide: 500 fits and 1001 does not.
    EXPECT_TRUE(store.Room(500, &why));
    EXPECT_FALSE(store.Room(1001, &why));
    AddPage(store, info, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
    AddPage(store, info, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
    // Two pages of 16 pixel bytes and a short header are far below 1000 bytes, so it is the limit
    // of two pages that refuses even one byte more.
    EXPECT_FALSE(store.Room(1, &why));
    EXPECT_FALSE(why.empty());
}

TEST(PageStore, RefusesACutOffPage) {
    PageStore store;
    std::string error;
    ASSERT_TRUE(store.Open(TempDir(), {}, &error)) << error;
    const std::string pnm = Encode(Format::Pnm, {4, 4, PixelKind::Gray, 75, 75},
                                   {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}});
    PageFile file;
    ASSERT_TRUE(store.Create(&file, &error));
    // The header is whole but only 13 of the 16 pixel bytes follow. Write accepts any piece of a
    // page; the size is judged in Keep, which must refuse it and list nothing.
    ASSERT_TRUE(file.Write(reinterpret_cast<const uint8_t*>(pnm.data()), pnm.size() - 3));
    PageRecord record;
    record.image.x_dpi = 75;
    EXPECT_FALSE(store.Keep(&file, record, &error));
    EXPECT_TRUE(store.List().empty());
}

// Runs a poppler tool; its standard output.
std::string Poppler(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose waits for the tool and returns its exit status, so a tool that is absent or fails is
    // reported here, with its command.
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

TEST(PageOutput, OnePdfHoldsEveryPageInOrderAndTurned) {
    const std::string dir = TempDir();
    PageStore store;
    std::string error;
    // A subdirectory for the store keeps the PDF and the rendered pages out of the directory it
    // manages.
    ASSERT_TRUE(store.Open(dir + "/pages", {}, &error)) << error;
    // 150 x 75 pixels at 150 dpi: 72 x 36 points; gray, then line art turned a quarter.
    const std::vector<std::vector<uint8_t>> gray(75, std::vector<uint8_t>(150, 200));
    // 150 pixels need 19 bytes (152 bits, two of them padding), and 0 is dark in the driver's
    // form.
    const std::vector<std::vector<uint8_t>> bits(75, std::vector<uint8_t>(19, 0x00));
    AddPage(store, {150, 75, PixelKind::Gray, 150, 150}, gray);
    const std::string second = AddPage(store, {150, 75, PixelKind::Lineart, 150, 150}, bits);
    ASSERT_TRUE(store.Rotate(second));
    std::vector<StoredPage> pages;
    // The list gives the order of the pages in the PDF; Find adds the path of each page's file.
    for (const PageRecord& r : store.List()) {
        StoredPage p;
        ASSERT_TRUE(store.Find(r.id, &p.record, &p.path));
        pages.push_back(p);
    }
    const std::string pdf = dir + "/all.pdf";
    FILE* out = std::fopen(pdf.c_str(), "wb");
    ASSERT_TRUE(WriteDocument(pages, out, nullptr, &error)) << error;
    // The tools below read the file by name, so it must be closed, and with that flushed, first.
    std::fclose(out);
    const std::string info = Poppler("pdfinfo -f 1 -l 2 " + pdf);
    EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
    EXPECT_NE(info.find("Page    1 size:  72 x 36 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("Page    2 size:  36 x 72 pts"), std::string::npos) << info;
    // The line-art page is black all over, the gray one light.
    Poppler("pdftoppm -r 150 -gray " + pdf + " " + dir + "/page");
    // pdftoppm pads page numbers to the digits of the page count, so two pages give page-1 and
    // page-2; ten would give page-01.
    for (const auto& [name, tone] : {std::pair{"page-1.pgm", 200}, std::pair{"page-2.pgm", 0}}) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        const std::string pgm((std::istreambuf_iterator<char>(in)), {});
        ImageInfo got;
        const std::vector<uint8_t> px = Pixels(pgm, &got);
        ASSERT_FALSE(px.empty()) << name;
        // Page 1 has 150 x 75 = 11250 pixels, so the sample is number 5625: row 37, column 75, its
        // middle.
        EXPECT_NEAR(px[px.size() / 2], tone, 3) << name;
    }
}

TEST(PageOutput, AThumbnailFitsItsLongestSide) {
    PageStore store;
    std::string error;
    ASSERT_TRUE(store.Open(TempDir(), {}, &error)) << error;
    const std::string id =
        AddPage(store, {600, 300, PixelKind::Gray, 150, 150},
                std::vector<std::vector<uint8_t>>(300, std::vector<uint8_t>(600, 90)));
    // The turn makes 600 x 300 into 300 x 600, so the longest side is now the height: 600 becomes
    // 200 and 300 becomes 100.
    ASSERT_TRUE(store.Rotate(id));
    StoredPage page;
    ASSERT_TRUE(store.Find(id, &page.record, &page.path));
    std::string jpeg;
    ktscan_cli::ByteSink sink = [&](const uint8_t* d, size_t n) {
        jpeg.append(reinterpret_cast<const char*>(d), n);
        return true;
    };
    FILE* out = OpenSinkStream(&sink);
    ASSERT_TRUE(WriteThumbnail(page, 200, out, &error)) << error;
    std::fclose(out);
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(uint8_t(jpeg[0]), 0xFF);
    EXPECT_EQ(uint8_t(jpeg[1]), 0xD8);
    // The frame header (SOF0): height then width, 200 tall and 100 wide after the turn.
    const size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // After the two marker bytes come two of length and one of precision, so the height is at
    // offsets 5 and 6 and the width at 7 and 8, high byte first. The casts stop a signed char from
    // spreading its sign into the sum.
    EXPECT_EQ((uint8_t(jpeg[sof + 5]) << 8) | uint8_t(jpeg[sof + 6]), 200);
    EXPECT_EQ((uint8_t(jpeg[sof + 7]) << 8) | uint8_t(jpeg[sof + 8]), 100);
}

}  // namespace
}  // namespace ktscan_serve
