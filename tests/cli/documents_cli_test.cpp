// The command line making the documents people keep, on the driver's virtual clock: the
// resolutions the tool makes from the scanner's own, judged against the virtual scanner's
// ground truth reduced the same way; searchable PDFs of a page of printed words the test makes
// itself, read back with poppler's pdftotext; and photos laid turned on the glass, found, cut
// out and straightened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pdf_words.h"
#include "run_tool.h"
#include "sim/document.h"
#include "truth_match.h"

namespace cli_test {
namespace {

const std::string kVirtualClockTool = KTSCAN_VIRTUAL_CLOCK_BIN;
const std::string kPython = "/usr/bin/python3";
const std::string kTextPageMaker = KTSCAN_CLI_SOURCE_DIR "/make_text_page.py";
const std::string kPhotosPageMaker = KTSCAN_CLI_SOURCE_DIR "/make_photos_page.py";
const std::string kPdfInfo = "/usr/bin/pdfinfo";

std::string Mm(int units) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", units * 25.4 / 600.0);
    return b;
}

class DocumentsCli : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = MakeTempDir("ktscan-documents");
        ASSERT_FALSE(dir_.empty());
        tmp_ = dir_ + "/tmp";
        out_ = dir_ + "/out";
        ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    }
    void TearDown() override { cli_test::Run("/bin/rm", {"-rf", dir_}, {}); }
    // A scan that names no document nor device is of the virtual scanner's chart.
    RunResult Tool(std::vector<std::string> args) {
        const bool names_scanner = std::find_if(args.begin(), args.end(), [](const std::string& a) {
                                       return a == "-d" || a == "--simulate" || a == "--document";
                                   }) != args.end();
        if (!names_scanner) args.insert(args.begin() + 1, "--simulate");
        return cli_test::Run(kVirtualClockTool, args, {tmp_, "", out_});
    }
    std::string dir_, tmp_, out_;
};

// 50, 100 and 200 dpi are a 3:1 box of 150, 300 and 600, so the truth is the chart's at that
// resolution; 400 dpi is an area average of 600. Each image has exactly the pixels of the area
// at the asked resolution, lies where the area starts (no shift) and matches the truth at 35 dB.
TEST_F(DocumentsCli, MadeResolutionsMatchTheResampledTruthWithTheirExactSize) {
    struct Case {
        Mode mode;
        int x_dpi, y_dpi;
    };
    const Case cases[] = {
        {Mode::Gray, 50, 50},   {Mode::Gray, 100, 100},    {Mode::Color, 200, 200},
        {Mode::Gray, 400, 400}, {Mode::Color, 400, 400},   {Mode::Gray, 200, 100},
        {Mode::Gray, 300, 400}, {Mode::Lineart, 200, 200},
    };
    // The chart's fine lines, 1 to 8 pixels wide, across and down; the corner on the grid of every
    // resolution (12/600 inch), as the scanner's own 150 and 300 dpi start on theirs.
    const Area area{312, 2652, 1500, 1500};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x_dpi) + " x " + std::to_string(c.y_dpi) + " dpi, mode " +
                     std::to_string(int(c.mode)));
        const char* mode = c.mode == Mode::Color  ? "color"
                           : c.mode == Mode::Gray ? "gray"
                                                  : "lineart";
        RunResult r =
            Tool({"scan", "--mode", mode, "--resolution", std::to_string(c.x_dpi), "--y-resolution",
                  std::to_string(c.y_dpi), "-l", Mm(area.left), "-t", Mm(area.top), "-x",
                  Mm(area.width), "-y", Mm(area.height), "-o", "page.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        Picture pic = ReadPng(out_ + "/page.png");
        ASSERT_TRUE(pic.error.empty()) << pic.error;
        EXPECT_EQ(pic.width, uint32_t(area.width * c.x_dpi / 600));
        EXPECT_EQ(pic.height, uint32_t(area.height * c.y_dpi / 600));
        EXPECT_NEAR(pic.x_dpi, c.x_dpi, 0.05);
        EXPECT_NEAR(pic.y_dpi, c.y_dpi, 0.05);
        const ktsim::ScanMode truth_mode =
            c.mode == Mode::Color ? ktsim::ScanMode::Color : ktsim::ScanMode::Gray;
        const ktsim::ScanArea scan{area.left, area.top, area.width, area.height};
        const bool x400 = c.x_dpi == 400, y400 = c.y_dpi == 400;
        ktsim::Image truth = ktsim::GroundTruth(ktsim::TestChart().get(), scan, truth_mode,
                                                x400 ? 600 : c.x_dpi, y400 ? 600 : c.y_dpi);
        if (x400 || y400) truth = AreaAverageTo400(truth, x400, y400);
        ExpectMatchesTruth(pic, c.mode, area, c.x_dpi, Clock::Virtual, 35.0, &truth);
    }
}

// A page of 11-point words scanned with --ocr: the PDF's text layer has at least 98 % of them
// where they are printed (within 1 mm), invisible (render mode 3), on every page of a batch, from
// a 300-dpi gray scan and from a 600-dpi colour one (recognised on its 300-dpi gray copy). The
// copy leaves nothing in the cache directory.
TEST_F(DocumentsCli, OcrPutsThePrintedWordsUnderTheImageOfEachPage) {
    const std::string page = dir_ + "/words.png", truth_file = dir_ + "/words.tsv";
    RunResult made = cli_test::Run(kPython, {kTextPageMaker, page, truth_file}, {});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<Word> truth = ReadTruthWords(truth_file);
    ASSERT_GE(truth.size(), 50u);
    struct Case {
        std::vector<std::string> args;
        int pages;
    };
    const Case cases[] = {
        {{"--mode", "gray", "--resolution", "300", "-o", "doc.pdf"}, 1},
        {{"--mode", "color", "--resolution", "600", "--batch=doc.pdf", "--batch-count", "2"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[3]);
        std::vector<std::string> args = {"scan", "--document", page, "--ocr",
                                         "-x",   "101.6",      "-y", "63.5"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = Tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The tool's cache directory (its TMPDIR) keeps the virtual scanner's calibration only.
        for (const std::string& entry : ListDir(tmp_))
            EXPECT_EQ(entry.rfind("ktscan-sim-", 0), 0u) << entry << " left in " << tmp_;
        const std::string pdf = out_ + "/doc.pdf";
        for (int p = 1; p <= c.pages; ++p) {
            SCOPED_TRACE("page " + std::to_string(p));
            std::string missed;
            const double share = FoundWords(truth, PdfWords(pdf, p, dir_ + "/words.html"), &missed);
            EXPECT_GE(share, 0.98) << "not found:" << missed;
        }
        std::ifstream in(pdf, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_NE(bytes.str().find("BT 3 Tr /F1"), std::string::npos) << "no invisible text";
        unlink(pdf.c_str());
    }
}

// --ocr needs a PDF and a language whose data is installed; a language list names no path.
TEST_F(DocumentsCli, OcrRefusesWhatItCannotDoBeforeScanning) {
    struct Case {
        std::vector<std::string> args;
        std::string expect;
    };
    const Case cases[] = {
        {{"--ocr", "-o", "page.png"}, "--ocr makes a searchable PDF"},
        {{"--ocr-lang", "eng", "-o", "doc.pdf"}, "--ocr-lang applies with --ocr only"},
        {{"--ocr", "--ocr-lang", "../../tmp/x", "-o", "doc.pdf"}, "is not a language list"},
        {{"--ocr", "--ocr-lang", "eng+", "-o", "doc.pdf"}, "is not a language list"},
        {{"--ocr", "--ocr-lang", "qqq", "-o", "doc.pdf"},
         "recognition data for 'qqq' is not installed"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"scan"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = Tool(args);
        EXPECT_EQ(r.status, 2) << c.expect;
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
        EXPECT_EQ(ListDir(out_), std::vector<std::string>{}) << c.expect;
    }
}

// A photo the page maker laid on the glass: its angle, its straight size and its corners (top
// left, top right, bottom right, bottom left), in 600-dpi pixels.
struct LaidPhoto {
    int number;
    double angle, width, height;
    double corners[4][2];
};

std::vector<LaidPhoto> ReadLaidPhotos(const std::string& path) {
    std::vector<LaidPhoto> photos;
    std::ifstream in(path);
    LaidPhoto p;
    while (in >> p.number >> p.angle >> p.width >> p.height) {
        for (auto& c : p.corners) in >> c[0] >> c[1];
        photos.push_back(p);
    }
    return photos;
}

// A picture the tool said it wrote: name, pixels, size and centre in millimetres, angle.
struct CutPicture {
    std::string name;
    uint32_t width, height;
    double width_mm, height_mm, cx_mm, cy_mm, angle;
};

std::vector<CutPicture> SaidPictures(const std::string& err) {
    const std::regex line(
        "([^\n]+): ([0-9]+) x ([0-9]+) pixels, ([0-9.]+) x ([0-9.]+) mm, centre at ([0-9.]+), "
        "([0-9.]+) mm, straightened by (-?[0-9.]+) degrees");
    std::vector<CutPicture> said;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
         ++it)
        said.push_back({(*it)[1], uint32_t(std::stoul((*it)[2])), uint32_t(std::stoul((*it)[3])),
                        std::stod((*it)[4]), std::stod((*it)[5]), std::stod((*it)[6]),
                        std::stod((*it)[7]), std::stod((*it)[8])});
    return said;
}

// The corners of what the tool found, in millimetres, in the order of LaidPhoto's.
std::vector<std::pair<double, double>> Corners(const CutPicture& c) {
    const double a = c.angle * std::acos(-1.0) / 180;
    std::vector<std::pair<double, double>> corners;
    for (auto [u, v] : {std::pair{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}}) {
        const double x = u * c.width_mm, y = v * c.height_mm;
        corners.emplace_back(c.cx_mm + x * std::cos(a) + y * std::sin(a),
                             c.cy_mm - x * std::sin(a) + y * std::cos(a));
    }
    return corners;
}

// PSNR of a cut-out against the straight picture: each cut-out pixel against the mean of the
// picture's pixels under it, 3 pixels in from the edges.
double CutOutPsnr(const Picture& cut, const Picture& truth) {
    const double sx = double(truth.width) / cut.width, sy = double(truth.height) / cut.height;
    double sum = 0;
    size_t n = 0;
    for (uint32_t y = 3; y + 3 < cut.height; ++y)
        for (uint32_t x = 3; x + 3 < cut.width; ++x)
            for (int c = 0; c < cut.channels; ++c) {
                double mean = 0;
                int count = 0;
                for (uint32_t ty = uint32_t(y * sy); ty < uint32_t((y + 1) * sy); ++ty)
                    for (uint32_t tx = uint32_t(x * sx); tx < uint32_t((x + 1) * sx); ++tx, ++count)
                        // Gray is the scanner's green.
                        mean += truth.pixels[(size_t(ty) * truth.width + tx) * truth.channels +
                                             (cut.channels == 1 ? 1 : c)];
                const double d =
                    cut.pixels[(size_t(y) * cut.width + x) * cut.channels + c] - mean / count;
                sum += d * d;
                ++n;
            }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255 / (sum / n));
}

// Each laid photo is among the pictures the tool said it wrote, with its corners within 1 mm
// and its angle within 0.3 degree, and its cut-out file matches the straight picture (30 dB).
void ExpectFound(const std::vector<LaidPhoto>& laid, const std::vector<CutPicture>& said,
                 const std::string& out, const std::string& truth_dir) {
    constexpr double kMmPerPixel = 25.4 / 600;
    for (const LaidPhoto& p : laid) {
        SCOPED_TRACE("photo " + std::to_string(p.number));
        const double cx = (p.corners[0][0] + p.corners[2][0]) / 2 * kMmPerPixel;
        const double cy = (p.corners[0][1] + p.corners[2][1]) / 2 * kMmPerPixel;
        const CutPicture* hit = nullptr;
        for (const CutPicture& c : said)
            if (std::hypot(c.cx_mm - cx, c.cy_mm - cy) < 5) hit = &c;
        ASSERT_NE(hit, nullptr) << "not found";
        EXPECT_NEAR(hit->angle, p.angle, 0.3);
        const auto corners = Corners(*hit);
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(corners[k].first, p.corners[k][0] * kMmPerPixel, 1.0) << "corner " << k;
            EXPECT_NEAR(corners[k].second, p.corners[k][1] * kMmPerPixel, 1.0) << "corner " << k;
        }
        Picture cut = ReadPng(out + "/" + hit->name);
        ASSERT_TRUE(cut.error.empty()) << cut.error;
        EXPECT_EQ(cut.width, hit->width);
        EXPECT_EQ(cut.height, hit->height);
        Picture truth = ReadPng(truth_dir + "/photo-" + std::to_string(p.number) + ".png");
        ASSERT_TRUE(truth.error.empty()) << truth.error;
        EXPECT_GE(CutOutPsnr(cut, truth), 30.0);
    }
}

// Three photos turned by -9.6 to 7.3 degrees with pale borders: --photos says it found three
// and writes each straightened, one file each or one PDF page each.
TEST_F(DocumentsCli, PhotosAreFoundStraightenedAndCutOut) {
    const std::string page = dir_ + "/photos.png", table = dir_ + "/photos.tsv";
    RunResult made = cli_test::Run(kPython, {kPhotosPageMaker, page, table, dir_}, {});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<LaidPhoto> laid = ReadLaidPhotos(table);
    ASSERT_EQ(laid.size(), 3u);
    RunResult r = Tool(
        {"scan", "--document", page, "--photos", "--resolution", "150", "-o", "photo-%02d.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Found 3 photos on the glass"), std::string::npos) << r.err;
    EXPECT_EQ(ListDir(out_),
              (std::vector<std::string>{"photo-01.png", "photo-02.png", "photo-03.png"}));
    ExpectFound(laid, SaidPictures(r.err), out_, dir_);

    r = Tool({"scan", "--document", page, "--photos", "--resolution", "75", "-o", "photos.pdf"});
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult info = cli_test::Run(kPdfInfo, {out_ + "/photos.pdf"}, {});
    EXPECT_TRUE(std::regex_search(info.out, std::regex("Pages: +3\n"))) << info.out;
}

// --crop cuts the one document on the glass to its edges, straight, here in gray at a made
// resolution; an empty glass is said in words, with no file.
TEST_F(DocumentsCli, CropCutsTheDocumentAndNothingFoundIsSaid) {
    const std::string page = dir_ + "/sheet.png", table = dir_ + "/sheet.tsv";
    RunResult made = cli_test::Run(kPython, {kPhotosPageMaker, page, table, dir_, "single"}, {});
    ASSERT_EQ(made.status, 0) << made.err;
    RunResult r = Tool({"scan", "--document", page, "--crop", "--mode", "gray", "--resolution",
                        "100", "-o", "sheet.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListDir(out_), std::vector<std::string>{"sheet.png"});
    ExpectFound(ReadLaidPhotos(table), SaidPictures(r.err), out_, dir_);

    const std::string blank = dir_ + "/blank.pgm";
    {
        std::ofstream f(blank, std::ios::binary);
        f << "P5\n64 64\n255\n" << std::string(64 * 64, '\xff');
    }
    for (const char* what : {"--photos", "--crop"}) {
        unlink((out_ + "/sheet.png").c_str());
        r = Tool({"scan", "--document", blank, what, "--resolution", "75", "-o", "p%d.png"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("no ") + (what[2] == 'p' ? "photo" : "document") +
                             " found on the glass"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(ListDir(out_), std::vector<std::string>{}) << what;
    }
}

}  // namespace
}  // namespace cli_test
