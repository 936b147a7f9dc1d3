// The ktscan command line run as a user runs it: bad arguments, the embedded virtual scanner
// and the ktscan-sim daemon, every mode and format read back with libpng, libtiff or a PNM
// reader and compared with the virtual scanner's ground truth.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run_tool.h"
#include "sim/document.h"
#include "truth_match.h"

namespace cli_test {
namespace {

const std::string kTool = KTSCAN_BIN;
// The tool on the driver's virtual clock, for the cases that judge what the embedded scanner
// scanned (their result must not depend on the machine's speed).
const std::string kVirtualClockTool = KTSCAN_VIRTUAL_CLOCK_BIN;
const std::string kDaemon = KTSCAN_SIM_BIN;

// An area given to the tool in millimetres.
std::string Mm(int units) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", units * 25.4 / 600.0);
    return b;
}

std::vector<std::string> AreaArgs(Area a) {
    return {"-l", Mm(a.left), "-t", Mm(a.top), "-x", Mm(a.width), "-y", Mm(a.height)};
}

class KtscanCli : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = MakeTempDir("ktscan-cli");
        ASSERT_FALSE(dir_.empty());
        // The tool's TMPDIR, and so its calibration caches, are shared by every case of the
        // run (emptied once before it), as they would be for a user scanning page after page.
        tmp_ = KTSCAN_CLI_TMPDIR;
        // Its own caches: a calibration made on real time is not used on the virtual clock.
        virtual_tmp_ = tmp_ + "-virtual";
        out_ = dir_ + "/out";
        ASSERT_TRUE(mkdir(tmp_.c_str(), 0700) == 0 || errno == EEXIST) << tmp_;
        ASSERT_TRUE(mkdir(virtual_tmp_.c_str(), 0700) == 0 || errno == EEXIST) << virtual_tmp_;
        ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    }
    void TearDown() override { cli_test::Run("/bin/rm", {"-rf", dir_}, {}); }
    RunResult Tool(std::vector<std::string> args, std::string stdout_file = "") {
        return cli_test::Run(kTool, Simulated(args), {tmp_, stdout_file, out_});
    }
    RunResult VirtualClockTool(std::vector<std::string> args, std::string stdout_file = "") {
        return cli_test::Run(kVirtualClockTool, Simulated(args), {virtual_tmp_, stdout_file, out_});
    }
    // The cases scan the embedded virtual scanner: a command that talks to a scanner and names
    // none asks for it (without, a missing USB scanner is an error).
    static std::vector<std::string> Simulated(std::vector<std::string> args) {
        static const std::set<std::string> kScannerCommands = {
            "scan", "calibrate", "status", "buttons", "selftest", "test", "info", "lamp"};
        if (args.empty() || kScannerCommands.count(args[0]) == 0) return args;
        for (const std::string& a : args)
            if (a == "-d" || a.rfind("--device", 0) == 0 || a == "--simulate" || a == "-h" ||
                a == "--help" || a == "-L" || a == "--list-devices")
                return args;
        args.insert(args.begin() + 1, "--simulate");
        return args;
    }
    std::string dir_, tmp_, virtual_tmp_, out_;
};

// ---- arguments -------------------------------------------------------------------------------

TEST_F(KtscanCli, BadArgumentsSayWhichAndWhatIsValidAndLeaveNoFile) {
    struct Case {
        std::vector<std::string> args;
        std::string expect;
    };
    const Case cases[] = {
        {{"scan", "--mode", "Halftone"}, "valid modes: Color, Gray, Lineart"},
        {{"scan", "--mode="}, "valid modes: Color, Gray, Lineart"},
        {{"scan", "--resolution", "250"}, "valid values: 50, 75, 100, 150, 200, 300, 400, 600"},
        {{"scan", "--resolution", "1200"}, "valid values: 50, 75, 100, 150, 200, 300, 400, 600"},
        {{"scan", "--y-resolution", "120"},
         "valid values: 50, 75, 100, 150, 200, 300, 400, 600, 1200"},
        {{"scan", "-l", "217"}, "from 0 to 216.07"},
        {{"scan", "-y", "-3"}, "from 0 to 297.01"},
        {{"scan", "-l", "200", "-x", "20"}, "past the glass width of 216.07 mm"},
        {{"scan", "--format", "bmp"}, "valid formats: png, pnm, tiff"},
        {{"scan", "-o", "page.bmp"}, "cannot tell the format from 'page.bmp'"},
        {{"scan", "--bogus"}, "unknown option '--bogus'"},
        {{"scan", "--threshold", "100"}, "--threshold applies to --mode Lineart only"},
        {{"scan", "--mode", "l", "--threshold", "0"}, "from 1 to 255"},
        {{"scan", "-d", "/dev/null", "--simulate"}, "exclude each other"},
        {{"scan", "--batch=page.png"}, "must hold one %d"},
        {{"scan", "--batch=p%s.png"}, "must hold one %d"},
        {{"scan", "-x", "0"}, "holds no whole pixel"},
        {{"scan", "-y", "0"}, "holds no whole pixel"},
        {{"scan", "-x", "0.01"}, "holds no whole pixel"},
        {{"scan", "--preview", "-x", "10"}, "--preview scans the whole glass"},
        {{"scan", "--page", "B5"}, "valid sizes: A4, A5, Letter, Legal"},
        {{"scan", "--mode", "color", "--color-filter", "red"}, "--color-filter applies to"},
        {{"scan", "--jpeg-quality", "101", "-o", "p.jpg"}, "from 1 to 100"},
        {{"scan", "--sim-press", "4@1"}, "BUTTON 1, 2 or 3"},
        {{"scan", "--resolution"}, "needs a value"},
        {{"frobnicate"}, "valid commands: scan, calibrate"},
        {{"lamp", "on", "purple"}, "valid lights: red, green, blue"},
        {{"lamp", "dim"}, "give 'on' or 'off'"},
        {{"test", "3"}, "valid tests: 0, 1, 4, 5, 16, 17, 18"},
        {{"test", "5", "300"}, "give a byte, 0 to 255"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // A named output (placed first, so the case's last option stays last), except where
        // the case names its own files.
        const bool names_files = std::find_if(args.begin(), args.end(), [](const std::string& a) {
                                     return a == "-o" || a.rfind("--batch", 0) == 0;
                                 }) != args.end();
        if (args[0] == "scan" && !names_files) args.insert(args.begin() + 1, {"-o", "scan.png"});
        RunResult r = Tool(args);
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, 2) << joined << r.err;
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << joined << "\n" << r.err;
        EXPECT_TRUE(ListDir(out_).empty()) << joined;
    }
}

TEST_F(KtscanCli, HelpShowsTheAreaSizeAndTheOptions) {
    RunResult r = Tool({"scan", "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* text :
         {"216.07 mm wide and 297.01 mm long", "--mode Color|Gray|Lineart", "--batch[=NAME]",
          "--on-button", "-p, --progress", "taken with the green", "--color-filter",
          "or 50, 100, 200 or 400", "--ocr", "--ocr-lang LANG", "--photos", "--crop"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    // -A: every option with its values or range.
    r = Tool({"scan", "-A"});
    EXPECT_EQ(r.status, 0);
    for (const char* text :
         {"--mode", "Color|Gray|Lineart [Color]", "--resolution", "50|75|100|150|200|300|400|600",
          "--page", "A4|A5|Letter|Legal", "--jpeg-quality", "1..100 [75]", "--threshold",
          "1..255 [128]", "--color-filter", "Red|Green|Blue|Luminance", "-x MM", "0..216.07 mm",
          "-y MM", "0..297.01 mm", "--batch", "--preview", "-o, --output-file"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    for (const char* text : {"--ocr-lang", "--photos", "--crop"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

// With -p the start-up says what the scanner is doing from the start, with the seconds since
// the command began (the virtual scanner is freshly powered at every --simulate run), and the
// page's progress gives the time left once the page has run a second.
TEST_F(KtscanCli, ProgressSaysWhatTheStartUpDoesAndTheTimeLeft) {
    RunResult r = Tool({"scan", "--simulate", "-p", "--mode", "color", "--resolution", "150", "-x",
                        "50", "-y", "40", "-o", "page.pnm"});
    ASSERT_EQ(r.status, 0) << r.err;
    double first = -1;
    ASSERT_EQ(std::sscanf(r.err.c_str(), "Starting: opening the scanner (%lf s)\n", &first), 1)
        << r.err;
    EXPECT_LE(first, 0.2) << r.err;
    size_t at = 0;
    for (const char* phase : {"Starting: powering up (", "Starting: homing the carriage (",
                              "Starting: warming the lights (", "Starting: moving to the page (",
                              "Scanning: 0%", "s left\n"}) {
        const size_t found = r.err.find(phase, at);
        ASSERT_NE(found, std::string::npos) << phase << " after offset " << at << "\n" << r.err;
        at = found;
    }
}

// A gamma file is checked before the scanner is touched, and the message says what is wrong
// with it and what a gamma file holds.
TEST_F(KtscanCli, GammaFilesThatCannotWorkAreRefusedWithTheirTrueSize) {
    auto write = [this](const std::string& name, std::vector<uint16_t> entries) {
        std::FILE* f = std::fopen((dir_ + "/" + name).c_str(), "wb");
        for (uint16_t e : entries) {
            std::fputc(e & 0xFF, f);
            std::fputc(e >> 8, f);
        }
        std::fclose(f);
    };
    std::vector<uint16_t> identity(4096), eight_bit(4096);
    for (int e = 0; e < 4096; ++e) identity[e] = uint16_t(e << 4), eight_bit[e] = uint16_t(e >> 4);
    write("8bit.gamma", eight_bit);
    std::vector<uint16_t> dark_blue = identity;
    dark_blue.insert(dark_blue.end(), identity.begin(), identity.end());
    dark_blue.insert(dark_blue.end(), eight_bit.begin(), eight_bit.end());
    write("dark-blue.gamma", dark_blue);
    std::FILE* big = std::fopen((dir_ + "/big.gamma").c_str(), "wb");
    std::fclose(big);
    ASSERT_EQ(truncate((dir_ + "/big.gamma").c_str(), 10000000), 0);
    ASSERT_EQ(mkdir((dir_ + "/tables").c_str(), 0755), 0);
    struct Case {
        std::string file, expect;
    };
    const Case cases[] = {
        {"big.gamma", "holds 10000000 bytes"},
        {"tables", "is a directory"},
        {"8bit.gamma", "the table maps every level to 0"},
        {"dark-blue.gamma", "the blue table maps every level to 0"},
        {"missing.gamma", "No such file or directory"},
    };
    for (const Case& c : cases) {
        RunResult r = Tool({"scan", "--gamma", dir_ + "/" + c.file, "-o", "page.png"});
        EXPECT_EQ(r.status, 2) << c.file << r.err;
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << c.file << "\n" << r.err;
        if (c.file != "missing.gamma" && c.file != "tables") {
            EXPECT_NE(r.err.find("from 0 to 65535"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(ListDir(out_).empty());
    }
}

TEST_F(KtscanCli, MissingDeviceGivesTheCodeInWordsAndNoFile) {
    RunResult r = Tool({"scan", "-d", dir_ + "/no-such-scanner", "-o", "scan.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error 1 (ErrNoDevice)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("could not be opened"), std::string::npos) << r.err;
    EXPECT_TRUE(ListDir(out_).empty());
}

// `info` without -d starts the embedded scanner up (the feature word is filled in), and
// prints what the fields mean rather than their bytes (those only with --raw).
TEST_F(KtscanCli, InfoStartsTheScannerAndDecodesTheAbilityRecords) {
    RunResult r = Tool({"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* text :
         {"Product:               KT-30872P", "Version:               2.05",
          "Vendor:                BRIXA", "Sensor:                KSV600, 600 dpi optical",
          "5104 x 7016 pixels (216.07 x 297.01 mm)", "up to 1200 lpi",
          "Modes:                 Color (3 x 8 bits), Gray (8 bits, green light), Lineart (1 bit)",
          "Started up:            yes (feature word 0x7A412BF7)"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_EQ(r.out.find("0x89"), std::string::npos) << r.out;
    r = Tool({"info", "--raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("18: 0x89"), std::string::npos) << r.out;
}

// ---- scans against the ground truth ----------------------------------------------------------

Picture ReadAny(const std::string& path, const std::string& format) {
    if (format == "png") return ReadPng(path);
    if (format == "tiff") return ReadTiff(path);
    return ReadPnm(path);
}

// The top-left corner of the test chart: a registration cross, the grey ramps and the first
// colour patches; close to home, so a scan of it at 75 dpi takes seconds.
constexpr Area kCorner{0, 0, 1600, 1600};

// ---- the ktscan-sim daemon -------------------------------------------------------------------

// The daemon at its default speed (real time), with its own socket and control socket.
class Daemon {
  public:
    explicit Daemon(const std::string& dir)
        : socket_(dir + "/scanner.sock"),
          control_(dir + "/control.sock"),
          child_(kDaemon, {"--socket", socket_, "--control", control_}, {}) {
        for (int i = 0; i < 100 && access(control_.c_str(), F_OK) != 0; ++i) usleep(50000);
    }
    const std::string& Socket() const { return socket_; }
    // Sends one control command; the first line of the answer.
    std::string Control(const std::string& command) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control_.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return "connect failed";
        }
        std::string line = command + "\n";
        ssize_t ignored = write(fd, line.data(), line.size());
        (void)ignored;
        std::string answer;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
        close(fd);
        return answer;
    }

  private:
    std::string socket_, control_;
    Child child_;
};

// Where a case's image goes, and so how the tool learns the format.
enum class Output { ByExtension, ByFormatOption, StandardOutput };

TEST_F(KtscanCli, EveryModeAndFormatGivesAValidFileMatchingTheGroundTruth) {
    struct Case {
        bool daemon;  // the ktscan-sim daemon, else the embedded virtual scanner
        Mode mode;
        const char* mode_arg;  // prefixes and any case are accepted
        const char* format;
        Output output;
        int channels, depth;
    };
    // Each scanner gets every mode and every format; each mode is written in every format.
    const Case cases[] = {
        {false, Mode::Color, "Color", "png", Output::ByExtension, 3, 8},
        {true, Mode::Color, "col", "tiff", Output::ByFormatOption, 3, 8},
        {false, Mode::Color, "C", "pnm", Output::StandardOutput, 3, 8},
        {true, Mode::Gray, "GRAY", "png", Output::ByFormatOption, 1, 8},
        {false, Mode::Gray, "g", "tiff", Output::ByExtension, 1, 8},
        {true, Mode::Gray, "Gr", "pnm", Output::ByExtension, 1, 8},
        {false, Mode::Lineart, "lineart", "png", Output::ByExtension, 1, 1},
        {true, Mode::Lineart, "LINE", "tiff", Output::ByExtension, 1, 1},
        {false, Mode::Lineart, "l", "pnm", Output::ByFormatOption, 1, 1},
    };
    const int dpi = 75;
    Daemon daemon(dir_);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.daemon ? "daemon " : "embedded ") + c.mode_arg + " " + c.format);
        std::vector<std::string> args = {"scan", "--mode", c.mode_arg, "--resolution",
                                         std::to_string(dpi)};
        if (c.daemon) args.insert(args.end(), {"-d", daemon.Socket()});
        for (auto& a : AreaArgs(kCorner)) args.push_back(a);
        std::string name, path, stdout_file;
        switch (c.output) {
            case Output::ByExtension:
                name = std::string("page.") + c.format;
                args.insert(args.end(), {"-o", name});
                break;
            case Output::ByFormatOption:
                name = "page.img";
                args.insert(args.end(), {"-o", name, "--format", c.format});
                break;
            case Output::StandardOutput:  // PNM unless told otherwise
                stdout_file = dir_ + "/stdout.img";
                break;
        }
        path = stdout_file.empty() ? out_ + "/" + name : stdout_file;
        RunResult r = c.daemon ? Tool(args, stdout_file) : VirtualClockTool(args, stdout_file);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ListDir(out_), name.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{name});  // no temporary
        Picture pic = ReadAny(path, c.format);
        ASSERT_TRUE(pic.error.empty()) << pic.error;
        EXPECT_EQ(pic.channels, c.channels);
        EXPECT_EQ(pic.bit_depth, c.depth);
        if (std::string(c.format) != "pnm") {
            EXPECT_NEAR(pic.x_dpi, dpi, 0.05);
            EXPECT_NEAR(pic.y_dpi, dpi, 0.05);
        }
        ExpectMatchesTruth(pic, c.mode, kCorner, dpi, c.daemon ? Clock::Real : Clock::Virtual);
        unlink(path.c_str());
    }
}

TEST_F(KtscanCli, BatchWritesOneNumberedFilePerPage) {
    std::vector<std::string> args = {"scan",
                                     "--mode",
                                     "gray",
                                     "--resolution",
                                     "75",
                                     "--batch=pg-%03d.png",
                                     "--batch-count",
                                     "2",
                                     "--batch-start",
                                     "7"};
    for (auto& a : AreaArgs(kCorner)) args.push_back(a);
    RunResult r = VirtualClockTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(ListDir(out_), (std::vector<std::string>{"pg-007.png", "pg-008.png"}));
    for (const char* name : {"pg-007.png", "pg-008.png"}) {
        Picture pic = ReadPng(out_ + "/" + name);
        ASSERT_TRUE(pic.error.empty()) << pic.error;
        ExpectMatchesTruth(pic, Mode::Gray, kCorner, 75, Clock::Virtual);
    }
}

// Line art whose width is no whole number of bytes comes out exactly as wide as asked, in each
// format, also where the area ends at the right edge of the glass and where it is narrower
// than the driver's narrowest line-art window.
TEST_F(KtscanCli, LineartOfAnyWidthIsExactlyTheAskedArea) {
    struct Case {
        const char* name;
        int dpi;
        Area area;
    };
    const Case cases[] = {
        {"page.pbm", 150, {0, 0, 2032, 400}},   // 50.8 mm: 300 pixels
        {"page.png", 75, {4896, 0, 208, 800}},  // 26 pixels up to the right edge of the glass
        {"page.tiff", 300, {302, 0, 6, 800}},   // 3 pixels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {
            "scan", "--mode", "Lineart", "--resolution", std::to_string(c.dpi), "-o", c.name};
        for (auto& a : AreaArgs(c.area)) args.push_back(a);
        RunResult r = VirtualClockTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string ext = std::string(c.name).substr(5);
        Picture pic = ReadAny(out_ + "/" + c.name, ext == "pbm" ? "pnm" : ext);
        ASSERT_TRUE(pic.error.empty()) << pic.error;
        EXPECT_EQ(pic.width, uint32_t(c.area.width * c.dpi / 600));
        ExpectMatchesTruth(pic, Mode::Lineart, c.area, c.dpi, Clock::Virtual);
    }
}

// --preview scans the whole glass at 75 dpi; --page A4 the A4 area from the top-left corner
// (here in line art, whose 620 pixels are no whole number of bytes).
TEST_F(KtscanCli, PreviewAndPageA4ScanTheirAreas) {
    RunResult r = VirtualClockTool({"scan", "--preview", "--mode", "gray", "-o", "preview.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    Picture pic = ReadPng(out_ + "/preview.png");
    ASSERT_TRUE(pic.error.empty()) << pic.error;
    EXPECT_NEAR(pic.x_dpi, 75, 0.05);
    ExpectMatchesTruth(pic, Mode::Gray, {0, 0, 5104, 7016}, 75, Clock::Virtual);
    r = VirtualClockTool(
        {"scan", "--page", "A4", "--resolution", "75", "--mode", "lineart", "-o", "a4.pbm"});
    ASSERT_EQ(r.status, 0) << r.err;
    pic = ReadPnm(out_ + "/a4.pbm");
    ASSERT_TRUE(pic.error.empty()) << pic.error;
    // 210 x 297 mm: 4961 x 7016 units (the length is the glass's, 297.01 mm).
    EXPECT_EQ(pic.width, 620u);
    EXPECT_EQ(pic.height, 877u);
    ExpectMatchesTruth(pic, Mode::Lineart, {0, 0, 4961, 7016}, 75, Clock::Virtual);
}

// ---- formats read back by independent decoders ----------------------------------------------

const std::string kPython = "/usr/bin/python3";
const std::string kPdfToPpm = "/usr/bin/pdftoppm";
const std::string kPdfImages = "/usr/bin/pdfimages";
const std::string kDecoder = KTSCAN_CLI_SOURCE_DIR "/decode_image.py";

// Decodes `path` with Pillow; `info` gets what Pillow says about the file.
Picture ReadWithPillow(const std::string& path, const std::string& scratch, std::string* info) {
    RunResult r = cli_test::Run(kPython, {kDecoder, path, scratch}, {});
    *info = r.out;
    if (r.status != 0) {
        Picture p;
        p.error = "Pillow could not decode " + path + ": " + r.err;
        return p;
    }
    return ReadPnm(scratch);
}

// Page `page` of a PDF through poppler: rendered at `dpi` (which must give an image of the
// scan's size), and its image as poppler decodes it from the file, for the comparison with the
// ground truth (rendering resamples).
Picture PdfPage(const std::string& path, int page, int dpi, const std::string& prefix) {
    const std::string n = std::to_string(page);
    Picture p;
    RunResult r = cli_test::Run(
        kPdfToPpm, {"-r", std::to_string(dpi), "-f", n, "-l", n, "-singlefile", path, prefix}, {});
    Picture rendered = ReadPnm(prefix + ".ppm");
    if (r.status != 0 || !rendered.error.empty()) {
        p.error = "pdftoppm failed: " + r.err + rendered.error;
        return p;
    }
    r = cli_test::Run(kPdfImages, {"-png", "-f", n, "-l", n, path, prefix}, {});
    if (r.status != 0) {
        p.error = "pdfimages failed: " + r.err;
        return p;
    }
    p = ReadPng(prefix + "-000.png");
    if (p.error.empty() && (p.width != rendered.width || p.height != rendered.height))
        p.error = "the page renders at " + std::to_string(rendered.width) + " x " +
                  std::to_string(rendered.height) + ", its image is " + std::to_string(p.width) +
                  " x " + std::to_string(p.height);
    return p;
}

TEST_F(KtscanCli, JpegPdfAndCompressedTiffDecodeToTheGroundTruth) {
    constexpr Area kNarrow{0, 0, 1576, 1600};  // 197 pixels at 75 dpi: no whole bytes
    struct Case {
        Mode mode;
        const char* mode_arg;
        std::vector<std::string> output;
        Area area;
        int pages;
        const char* pillow_says;  // for the files Pillow reads
        double min_psnr;          // within the loss of the format
    };
    const Case cases[] = {
        {Mode::Color, "color", {"-o", "page.jpg"}, kCorner, 1, "format=JPEG mode=RGB", 29},
        {Mode::Gray,
         "gray",
         {"-o", "page.img", "--format", "tiff"},
         kCorner,
         1,
         "format=TIFF mode=L compression=tiff_adobe_deflate",
         30},
        {Mode::Lineart,
         "lineart",
         {"-o", "page.tif"},
         kNarrow,
         1,
         "format=TIFF mode=1 compression=group4",
         0},
        {Mode::Color,
         "color",
         {"--batch=doc.pdf", "--batch-count", "2", "--jpeg-quality", "95"},
         kCorner,
         2,
         "",
         29},
        {Mode::Lineart, "lineart", {"-o", "page.pdf"}, kNarrow, 1, "", 0},
    };
    for (const Case& c : cases) {
        const std::string name = c.output[0] == "-o" ? c.output[1] : "doc.pdf";
        SCOPED_TRACE(name + " " + c.mode_arg);
        std::vector<std::string> args = {"scan", "--mode", c.mode_arg, "--resolution", "75"};
        for (auto& a : AreaArgs(c.area)) args.push_back(a);
        args.insert(args.end(), c.output.begin(), c.output.end());
        RunResult r = VirtualClockTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ListDir(out_), std::vector<std::string>{name});
        const std::string path = out_ + "/" + name;
        const uint32_t width = uint32_t(c.area.width * 75 / 600);
        if (name.size() > 4 && name.substr(name.size() - 4) == ".pdf") {
            RunResult info = cli_test::Run("/usr/bin/pdfinfo", {path}, {});
            EXPECT_NE(info.out.find("Pages:           " + std::to_string(c.pages)),
                      std::string::npos)
                << info.out;
            for (int page = 1; page <= c.pages; ++page) {
                Picture pic = PdfPage(path, page, 75, dir_ + "/page" + std::to_string(page));
                ASSERT_TRUE(pic.error.empty()) << pic.error;
                EXPECT_EQ(pic.width, width);
                ExpectMatchesTruth(pic, c.mode, c.area, 75, Clock::Virtual, c.min_psnr);
            }
        } else {
            std::string info;
            Picture pic = ReadWithPillow(path, dir_ + "/decoded.pnm", &info);
            ASSERT_TRUE(pic.error.empty()) << pic.error;
            EXPECT_NE(info.find(c.pillow_says), std::string::npos) << info;
            EXPECT_NE(info.find("dpi=75,75"), std::string::npos) << info;
            EXPECT_EQ(pic.width, width);
            ExpectMatchesTruth(pic, c.mode, c.area, 75, Clock::Virtual, c.min_psnr);
        }
        unlink(path.c_str());
    }
}

// The scanner's gray is taken with the green light, so a red patch comes out black; the
// luminance gray of a colour scan keeps it (0.299 of full red).
TEST_F(KtscanCli, LuminanceGrayKeepsRedInk) {
    std::vector<std::string> args = {"scan",           "--mode",    "gray", "--resolution", "75",
                                     "--color-filter", "luminance", "-o",   "page.png"};
    for (auto& a : AreaArgs(kCorner)) args.push_back(a);
    RunResult r = VirtualClockTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    Picture pic = ReadPng(out_ + "/page.png");
    ASSERT_TRUE(pic.error.empty()) << pic.error;
    ASSERT_EQ(pic.channels, 1);
    const ktsim::Image colour = ktsim::GroundTruth(
        ktsim::TestChart().get(), {kCorner.left, kCorner.top, kCorner.width, kCorner.height},
        ktsim::ScanMode::Color, 75, 75);
    ktsim::Image luminance = colour;
    luminance.channels = 1;
    luminance.pixels.resize(size_t(colour.width) * colour.height);
    for (int y = 0; y < colour.height; ++y)
        for (int x = 0; x < colour.width; ++x)
            luminance.pixels[size_t(y) * colour.width + x] =
                uint8_t(std::lround(0.299 * colour.At(x, y, 0) + 0.587 * colour.At(x, y, 1) +
                                    0.114 * colour.At(x, y, 2)));
    ExpectMatchesTruth(pic, Mode::Gray, kCorner, 75, Clock::Virtual, 30, &luminance);
    // The middle of the red patch (600-dpi pixels 300..800 across, from 1300 down).
    double sum = 0;
    int n = 0;
    for (int y = 1400 * 75 / 600; y < 1550 * 75 / 600; ++y)
        for (int x = 400 * 75 / 600; x < 700 * 75 / 600; ++x, ++n)
            sum += pic.pixels[size_t(y) * pic.width + x];
    EXPECT_NEAR(sum / n, 0.299 * 255, 12) << "the red patch";
}

// ---- where the image goes --------------------------------------------------------------------

// Reads a FIFO from before the tool opens it until the tool is done, without ever blocking.
class FifoReader {
  public:
    explicit FifoReader(const std::string& path)
        : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK)), thread_([this] { Loop(); }) {}
    ~FifoReader() { Stop(); }
    std::string Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return data_;
    }

  private:
    void Loop() {
        char buffer[65536];
        while (fd_ >= 0) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                data_.append(buffer, size_t(n));
            } else if (stop_) {
                return;
            } else {
                usleep(20000);
            }
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::string data_;
    std::thread thread_;
};

bool IsKind(const std::string& path, mode_t kind) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// A FIFO, a character device and standard output are written directly and never replaced;
// a symbolic link is followed, so the link stays and its target gets the image.
TEST_F(KtscanCli, OutputToAFifoADeviceALinkOrStandardOutput) {
    constexpr Area kSmall{0, 0, 800, 800};
    std::vector<std::string> scan = {"scan", "--mode", "gray", "--resolution", "75"};
    for (auto& a : AreaArgs(kSmall)) scan.push_back(a);
    auto with = [&scan](std::vector<std::string> more) {
        std::vector<std::string> args = scan;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    auto expect_image = [](const std::string& path) {
        Picture pic = ReadPnm(path);
        ASSERT_TRUE(pic.error.empty()) << pic.error;
        ExpectMatchesTruth(pic, Mode::Gray, kSmall, 75, Clock::Virtual);
    };
    {
        SCOPED_TRACE("FIFO");
        const std::string fifo = out_ + "/pipe";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        FifoReader reader(fifo);
        RunResult r = VirtualClockTool(with({"-o", "pipe", "--format", "pnm"}));
        const std::string data = reader.Stop();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(IsKind(fifo, S_IFIFO));
        EXPECT_EQ(ListDir(out_), std::vector<std::string>{"pipe"});
        const std::string copy = dir_ + "/from-fifo.pnm";
        std::FILE* f = std::fopen(copy.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
        expect_image(copy);
        unlink(fifo.c_str());
    }
    {
        SCOPED_TRACE("character device");
        // A node of its own where allowed (root), else the system's /dev/null, which the tool
        // could not replace anyway.
        std::string device = out_ + "/null";
        if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) device = "/dev/null";
        RunResult r = VirtualClockTool(with({"-o", device, "--format", "png"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(IsKind(device, S_IFCHR));
        if (device != "/dev/null") unlink(device.c_str());
        EXPECT_TRUE(ListDir(out_).empty());
    }
    {
        SCOPED_TRACE("symbolic link");
        ASSERT_EQ(mkdir((dir_ + "/target").c_str(), 0755), 0);
        const std::string target = dir_ + "/target/real.pnm";
        std::FILE* f = std::fopen(target.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fputs("old", f);
        std::fclose(f);
        ASSERT_EQ(symlink(target.c_str(), (out_ + "/link.pnm").c_str()), 0);
        RunResult r = VirtualClockTool(with({"-o", "link.pnm"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(IsKind(out_ + "/link.pnm", S_IFLNK));
        EXPECT_EQ(ListDir(out_), std::vector<std::string>{"link.pnm"});
        EXPECT_EQ(ListDir(dir_ + "/target"), std::vector<std::string>{"real.pnm"});
        expect_image(target);
        unlink((out_ + "/link.pnm").c_str());
    }
    {
        SCOPED_TRACE("a name of 255 bytes");
        const std::string name = std::string(251, 'n') + ".pnm";
        RunResult r = VirtualClockTool(with({"-o", name}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ListDir(out_), std::vector<std::string>{name});
        expect_image(out_ + "/" + name);
        unlink((out_ + "/" + name).c_str());
    }
    {
        SCOPED_TRACE("-o -");
        const std::string stdout_file = dir_ + "/stdout.pnm";
        RunResult r = VirtualClockTool(with({"-o", "-"}), stdout_file);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ListDir(out_).empty());
        expect_image(stdout_file);
    }
}

// ---- messages and faults through the command line ---------------------------------------------

// A press that comes while the tool starts is counted: `scan --on-button` watches the buttons
// before it starts the scanner up (seconds of carriage moves in which the chip reports none).
TEST_F(KtscanCli, APressWhileStartingIsCounted) {
    Daemon daemon(dir_);
    ASSERT_EQ(daemon.Control("press 2 for 2500").substr(0, 2), "ok");
    std::vector<std::string> args = {"scan",         "-d", daemon.Socket(), "--mode", "gray",
                                     "--resolution", "75", "--on-button",   "-o",     "page.pnm"};
    for (auto& a : AreaArgs({0, 0, 400, 400})) args.push_back(a);
    Child child(kTool, args, {tmp_, "", out_});
    RunResult r = child.Wait(90);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Button 2 pressed"), std::string::npos) << r.err;
    EXPECT_EQ(ListDir(out_), std::vector<std::string>{"page.pnm"});
    ASSERT_EQ(daemon.Control("press 3 for 2500").substr(0, 2), "ok");
    r = Tool({"buttons", "-d", daemon.Socket(), "--count", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "button 3\n");
}

// `status` reads the cache file only: it answers while the scanner does not, and it does not
// follow a link planted at the cache's name.
TEST_F(KtscanCli, StatusNeedsNoScannerAndFollowsNoLink) {
    Daemon daemon(dir_);
    ASSERT_EQ(daemon.Control("fault silence count 100000").substr(0, 2), "ok");
    const std::string private_tmp = dir_ + "/tmp";
    ASSERT_EQ(mkdir(private_tmp.c_str(), 0700), 0);
    RunResult r = cli_test::Run(kTool, {"status", "-d", daemon.Socket()}, {private_tmp, "", out_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Calibration:        2 (none usable"), std::string::npos) << r.out;
    const size_t at = r.out.find("Cache file:         ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t start = at + 20, end = r.out.find(" (", start);
    const std::string cache = r.out.substr(start, end - start);
    const std::string victim = dir_ + "/victim";
    std::FILE* f = std::fopen(victim.c_str(), "wb");
    std::fputs("twelve bytes", f);
    std::fclose(f);
    ASSERT_EQ(symlink(victim.c_str(), cache.c_str()), 0) << cache;
    r = cli_test::Run(kTool, {"status", "-d", daemon.Socket()}, {private_tmp, "", out_});
    EXPECT_NE(r.out.find(cache + " (not usable: it is a symbolic link"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("12 bytes"), std::string::npos) << r.out;
}

// Faults of the motor and of the light end the scan with exit status 1, the code, what to
// check, and no file: a carriage that cannot move while starting up, and a light that fails
// after the start-up, when the scan's own calibration runs with the output already open.
TEST_F(KtscanCli, MotorAndLightFaultsSayWhatToCheckAndLeaveNoFile) {
    Daemon daemon(dir_);
    {
        SCOPED_TRACE("jammed carriage");
        ASSERT_EQ(daemon.Control("fault jammed").substr(0, 2), "ok");
        RunResult r = Tool({"scan", "-d", daemon.Socket(), "--resolution", "75", "-x", "10", "-y",
                            "10", "-o", "page.png"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("(ErrMotorTimeout)"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("check that nothing stops the carriage"), std::string::npos) << r.err;
        EXPECT_TRUE(ListDir(out_).empty());
        // A later process has no record of that failure: status does not claim there was none.
        r = Tool({"status", "-d", daemon.Socket()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Calibration:"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("error 0 (none)"), std::string::npos) << r.out;
        ASSERT_EQ(daemon.Control("clear-faults").substr(0, 2), "ok");
    }
    {
        SCOPED_TRACE("dark light");
        // A cache of its own, so the scan calibrates its setting after the prompt.
        const std::string private_tmp = dir_ + "/tmp";
        ASSERT_EQ(mkdir(private_tmp.c_str(), 0700), 0);
        RunOptions options{private_tmp, "", out_};
        options.stdin_pipe = true;
        Child child(kTool,
                    {"scan", "-d", daemon.Socket(), "--mode", "gray", "--resolution", "150", "-x",
                     "10", "-y", "10", "--batch=page%d.png", "--batch-prompt"},
                    options);
        ASSERT_TRUE(child.WaitForText("Press <RETURN> to continue", 60));
        ASSERT_EQ(daemon.Control("fault dark-lamp").substr(0, 2), "ok");
        child.WriteInput("\n");
        RunResult r = child.Wait(120);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("StartScan"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("check that the lid is closed"), std::string::npos) << r.err;
        EXPECT_TRUE(ListDir(out_).empty());
    }
}

// ---- the embedded scanner's directories -------------------------------------------------------

// The directories in `base` whose names begin with `prefix` followed by six letters or digits.
std::vector<std::string> NamedLike(const std::string& base, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& e : ListDir(base))
        if (e.size() == prefix.size() + 6 && e.compare(0, prefix.size(), prefix) == 0 &&
            std::all_of(e.begin() + prefix.size(), e.end(), [](char c) { return std::isalnum(c); }))
            found.push_back(e);
    return found;
}

// The virtual scanner's calibration directory under TMPDIR has a random part, so that nothing
// planted at a predictable name stops it: the run goes ahead, in a directory of its own that
// the next run finds again.
TEST_F(KtscanCli, TheVirtualScannerIsNotStoppedByAPlantAtItsCacheName) {
    const std::string uid = std::to_string(geteuid());
    const std::string fixed = "ktscan-sim-" + uid, prefix = fixed + "-";
    struct Case {
        const char* what;
        bool needs_root;
    };
    for (const Case& c : {Case{"link", false}, Case{"file", false}, Case{"other-user", true}}) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0) {
            std::printf("skipping the plant of another user: not root\n");
            continue;
        }
        const std::string base = dir_ + "/" + c.what;
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        ASSERT_EQ(chmod(base.c_str(), 01777), 0);  // a shared /tmp
        const std::string plant = base + "/" + fixed;
        if (std::string(c.what) == "link") {
            ASSERT_EQ(symlink(dir_.c_str(), plant.c_str()), 0);
        } else if (std::string(c.what) == "file") {
            std::fclose(std::fopen(plant.c_str(), "w"));
        } else {
            // Another user's directories at the old name and at one of the new kind.
            for (const std::string& d : {plant, base + "/" + prefix + "AAAAAA"}) {
                ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
                ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
            }
        }
        std::string used;
        for (int run = 0; run < 2; ++run) {
            RunResult r = cli_test::Run(kVirtualClockTool,
                                        {"scan", "--simulate", "--resolution", "75", "--mode",
                                         "gray", "-x", "5", "-y", "5", "-o", "page.png"},
                                        {base, "", out_});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(ListDir(out_), std::vector<std::string>{"page.png"});
            unlink((out_ + "/page.png").c_str());
            // One directory of this user's own, the same in both runs.
            std::vector<std::string> own;
            for (const std::string& d : NamedLike(base, prefix)) {
                struct stat st {};
                if (lstat((base + "/" + d).c_str(), &st) == 0 && st.st_uid == geteuid())
                    own.push_back(d);
            }
            ASSERT_EQ(own.size(), 1u);
            if (run == 1) {
                EXPECT_EQ(own[0], used);
            }
            used = own[0];
            struct stat st {};
            ASSERT_EQ(lstat((base + "/" + used).c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
}

// Without a usable home directory (and no TMPDIR), the embedded scanner still scans, calibrated
// for itself, and leaves nothing in the temporary directory. Run with a /tmp of its own (a
// mount namespace), so that the tool's /tmp is the test's to look at.
TEST_F(KtscanCli, TheEmbeddedScannerScansWithoutAHomeDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a /tmp of its own (unshare -m)";
    const std::string image = dir_ + "/page.pgm";
    RunResult r = cli_test::Run(
        "/usr/bin/unshare",
        // The tool is run through a descriptor opened before the mount: a build tree under /tmp
        // is hidden by the new /tmp.
        {"-m", "/bin/sh", "-c",
         "exec 3<\"$0\"; mount -t tmpfs tmpfs /tmp || exit 99; env -u TMPDIR -u XDG_CACHE_HOME "
         "HOME=/nonexistent /proc/self/fd/3 scan --simulate --resolution 75 --mode gray -x 5 "
         "-y 5; "
         "status=$?; echo \"left in /tmp: [$(ls -A /tmp)]\" >&2; exit $status",
         kVirtualClockTool},
        {"", image, ""});
    if (r.status == 99 || (r.status != 0 && r.err.rfind("unshare: ", 0) == 0))
        GTEST_SKIP() << "no tmpfs in a mount namespace of its own here: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("calibrates for itself"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("left in /tmp: []"), std::string::npos) << r.err;
    Picture pic = ReadPnm(image);
    ASSERT_TRUE(pic.error.empty()) << pic.error << r.err;
    EXPECT_EQ(pic.width, 14u);  // 5 mm at 75 dpi
}

// A run killed with SIGKILL cannot remove its private directory and socket: the next run does,
// recognising it as this user's own and as no living run's (its lock is free). A living run's
// directory, and what is not such a directory, stay.
TEST_F(KtscanCli, TheNextRunRemovesWhatAKilledEmbeddedRunLeft) {
    const std::string base = dir_ + "/tmp";
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    // Not this kind of directory: open to others, and a link to one.
    ASSERT_EQ(mkdir((base + "/ktscan-Open00").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), (base + "/ktscan-Link00").c_str()), 0);
    auto with_socket = [&] {
        std::vector<std::string> found;
        for (const std::string& d : NamedLike(base, "ktscan-"))
            if (access((base + "/" + d + "/scanner.sock").c_str(), F_OK) == 0) found.push_back(d);
        return found;
    };
    auto wait_for = [&](size_t n) {
        for (int i = 0; i < 600 && with_socket().size() < n; ++i) usleep(50000);
        return with_socket();
    };
    // `buttons` holds its embedded scanner until it is stopped.
    Child killed(kTool, {"buttons", "--simulate"}, {base, "", out_});
    const std::vector<std::string> first = wait_for(1);
    ASSERT_EQ(first.size(), 1u);
    Child living(kTool, {"buttons", "--simulate"}, {base, "", out_});
    std::vector<std::string> both = wait_for(2);
    ASSERT_EQ(both.size(), 2u);
    const std::string live_dir = both[0] == first[0] ? both[1] : both[0];
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.Wait(30).status, 128 + SIGKILL);
    EXPECT_EQ(with_socket().size(), 2u) << "the killed run's socket is still there";

    RunResult r = cli_test::Run(
        kVirtualClockTool,
        {"scan", "--simulate", "--resolution", "75", "-x", "5", "-y", "5", "-o", "page.png"},
        {base, "", out_});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> left = ListDir(base);
    EXPECT_EQ(std::count(left.begin(), left.end(), first[0]), 0) << "the killed run's directory";
    EXPECT_EQ(std::count(left.begin(), left.end(), live_dir), 1) << "the living run's directory";
    EXPECT_EQ(std::count(left.begin(), left.end(), "ktscan-Open00"), 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), "ktscan-Link00"), 1);
    living.Signal(SIGTERM);
    RunResult l = living.Wait(30);
    EXPECT_NE(l.status, 128 + SIGKILL) << l.err;
    EXPECT_TRUE(with_socket().empty());
}

// ---- failures and cancelling -----------------------------------------------------------------

// Every command stops at Ctrl-C, SIGTERM and SIGHUP, with the signal's status (128 + its
// number), wherever it is: in the start-up, in a long service routine of the driver (the
// embedded scanner's link is broken for it), waiting for buttons, or waiting for the writer of
// a gamma FIFO.
TEST_F(KtscanCli, EveryCommandStopsAtASignalWithItsStatus) {
    const std::string base = dir_ + "/tmp";
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    const std::string fifo = dir_ + "/gamma.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto started = [&] {
        for (const std::string& d : NamedLike(base, "ktscan-"))
            if (access((base + "/" + d + "/scanner.sock").c_str(), F_OK) == 0) return true;
        return false;
    };
    struct Case {
        std::vector<std::string> args;
        const char* wait_for;  // text on standard error; "" for the embedded scanner's socket;
                               // null for nothing
        int sig;
    };
    const Case cases[] = {
        {{"info", "--simulate"}, "", SIGINT},  // in the start-up
        {{"test", "0", "--simulate"}, "Running test 0", SIGTERM},
        {{"calibrate", "--simulate"}, "Calibrating", SIGHUP},
        {{"buttons", "--simulate"}, "", SIGHUP},
        {{"scan", "--simulate", "--resolution", "75", "-p", "-o", "page.png"}, "Scanning", SIGTERM},
        {{"scan", "--simulate", "--gamma", fifo, "-o", "page.png"}, nullptr, SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " signal " + std::to_string(c.sig));
        Child child(kTool, c.args, {base, "", out_});
        if (c.wait_for == nullptr) {
            usleep(300000);  // the tool is up and waiting; earlier or later, it must stop
        } else if (*c.wait_for == '\0') {
            for (int i = 0; i < 600 && !started(); ++i) usleep(20000);
            ASSERT_TRUE(started());
        } else {
            ASSERT_TRUE(child.WaitForText(c.wait_for, 120));
        }
        child.Signal(c.sig);
        RunResult r = child.Wait(40);
        EXPECT_EQ(r.status, 128 + c.sig) << r.err;
        EXPECT_EQ(r.err.find("Calibration complete"), std::string::npos) << r.err;
        EXPECT_TRUE(ListDir(out_).empty());
        EXPECT_FALSE(started()) << "the embedded scanner's directory is left";
    }
}

// A multi-page PDF cut short after its second page, by Ctrl-C or by the scanner going away,
// is finished with its complete pages: the tool says how many, and exits with the status of
// what cut it short.
TEST_F(KtscanCli, APdfBatchCutShortKeepsItsCompletePages) {
    struct Case {
        const char* what;
        bool disconnect;  // else Ctrl-C
        int status;
    };
    for (const Case& c : {Case{"ctrl-c", false, 130}, Case{"disconnect", true, 1}}) {
        SCOPED_TRACE(c.what);
        const std::string sub = dir_ + "/" + c.what;
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        Daemon daemon(sub);
        Child child(kTool,
                    {"scan", "-d", daemon.Socket(), "--mode", "gray", "--resolution", "75", "-x",
                     "10", "-y", "10", "--batch=lost.pdf", "--batch-count", "8"},
                    {tmp_, "", out_});
        ASSERT_TRUE(child.WaitForText("Scanned lost.pdf page 2 ", 120));
        if (c.disconnect)
            ASSERT_EQ(daemon.Control("fault disconnect").substr(0, 2), "ok");
        else
            child.Signal(SIGINT);
        RunResult r = child.Wait(120);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The pages scanned before the cut (the cut may land between two pages).
        int pages = 0;
        for (size_t at = 0; (at = r.err.find("Scanned lost.pdf page", at)) != std::string::npos;
             ++at)
            ++pages;
        ASSERT_GE(pages, 2) << r.err;
        ASSERT_LT(pages, 8) << r.err;
        EXPECT_NE(r.err.find("Wrote lost.pdf (" + std::to_string(pages) + " pages"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(ListDir(out_), std::vector<std::string>{"lost.pdf"}) << r.err;
        const std::string path = out_ + "/lost.pdf";
        RunResult info = cli_test::Run("/usr/bin/pdfinfo", {path}, {});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(info.err, "") << "the document is damaged";
        EXPECT_NE(info.out.find("Pages:           " + std::to_string(pages) + "\n"),
                  std::string::npos)
            << info.out;
        for (int page = 1; page <= pages; ++page) {
            Picture pic = PdfPage(path, page, 75, sub + "/page" + std::to_string(page));
            ASSERT_TRUE(pic.error.empty()) << pic.error;
            EXPECT_EQ(pic.width, 29u);  // 10 mm at 75 dpi
        }
        unlink(path.c_str());
    }
}

// An output that cannot be written is refused as a bad argument is (exit 2), before the scanner
// is touched: here the scanner named does not even exist.
TEST_F(KtscanCli, AnUnwritableOutputIsRefusedBeforeTheScanner) {
    ASSERT_EQ(mkdir((out_ + "/folder.png").c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> output;
        std::string expect;
    };
    const Case cases[] = {
        {{"-o", "missing/page.png"}, "missing/page.png: No such file or directory"},
        {{"-o", "folder.png"}, "folder.png: it is a directory"},
        {{"--batch=missing/p%d.tiff"}, "missing/p1.tiff: No such file or directory"},
        {{"--batch=missing/all.pdf", "--batch-count", "2"}, "missing/all.pdf"},
        {{"-o", "/proc/ktscan-page.png"}, "/proc/ktscan-page.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output[0] + (c.output.size() > 1 ? " " + c.output[1] : ""));
        std::vector<std::string> args = {"scan", "-d", dir_ + "/no-such-scanner", "-x", "10",
                                         "-y",   "10"};
        args.insert(args.end(), c.output.begin(), c.output.end());
        RunResult r = Tool(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("no-such-scanner"), std::string::npos) << r.err;
        EXPECT_EQ(ListDir(out_), std::vector<std::string>{"folder.png"});
    }
}

TEST_F(KtscanCli, DeviceFailingMidScanGivesTheCodeAndNoFile) {
    // The whole glass (the default area) at 150 dpi: far larger than the driver's ring, so
    // the lines after the break are still to come.
    std::vector<std::string> args = {"scan",         "--mode", "color",
                                     "--resolution", "150",    "--sim-fail-after",
                                     "20",           "-o",     "page.png"};
    // With the driver's trace, which says why the link failed.
    setenv("KTSCAN_DEBUG", "1", 1);
    RunResult r = Tool(args);
    unsetenv("KTSCAN_DEBUG");
    EXPECT_EQ(r.status, 1) << r.err;
    // Lines the reader thread fetched before the break still reach the host; the failure comes
    // at a line after the break and long before the end of the page.
    unsigned line = 0;
    const size_t at = r.err.find("ReadScan (reading line ");
    ASSERT_NE(at, std::string::npos) << r.err;
    ASSERT_EQ(std::sscanf(r.err.c_str() + at, "ReadScan (reading line %u of 1754)", &line), 1);
    EXPECT_GT(line, 20u) << r.err;
    EXPECT_LT(line, 200u) << r.err;
    EXPECT_NE(r.err.find("error 155 (ErrIo)"), std::string::npos) << r.err;
    // The connection ended: a read found no bytes, or a write found the pipe broken.
    EXPECT_TRUE(r.err.find("ktscan: link: read: no bytes (the device closed the connection)") !=
                    std::string::npos ||
                r.err.find("ktscan: link: write: Broken pipe") != std::string::npos)
        << r.err;
    EXPECT_TRUE(ListDir(out_).empty());
}

// Ctrl-C in the middle of a whole page (the default area) on the daemon: exit 130, no file, and the
// same scanner then scans the next page, here one started by a press of its button.
TEST_F(KtscanCli, CtrlCLeavesTheDaemonReadyAndOnButtonScansAtThePress) {
    Daemon daemon(dir_);
    std::vector<std::string> big = {"scan", "-d", daemon.Socket(), "--resolution", "150",
                                    "-p",   "-o", "big.tiff"};
    {
        Child child(kTool, big, {tmp_, "", out_});
        ASSERT_TRUE(child.WaitForText("Scanning: 3%", 120)) << "the scan did not get going";
        child.Signal(SIGINT);
        RunResult r = child.Wait(90);
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_NE(r.err.find("scan cancelled"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Scanning: 100%"), std::string::npos);
    }
    EXPECT_TRUE(ListDir(out_).empty());
    {
        // Standard output cannot be taken back: the message says the image is incomplete.
        std::vector<std::string> to_stdout = big;
        to_stdout.resize(to_stdout.size() - 2);
        Child child(kTool, to_stdout, {tmp_, dir_ + "/stdout.pnm", out_});
        ASSERT_TRUE(child.WaitForText("Scanning: 3%", 120)) << "the scan did not get going";
        child.Signal(SIGINT);
        RunResult r = child.Wait(90);
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_NE(r.err.find("the image written to standard output is incomplete"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("removed"), std::string::npos) << r.err;
    }

    std::vector<std::string> args = {"scan",         "-d", daemon.Socket(), "--mode", "gray",
                                     "--resolution", "75", "--on-button",   "-o",     "page.pnm"};
    for (auto& a : AreaArgs(kCorner)) args.push_back(a);
    Child child(kTool, args, {tmp_, "", out_});
    ASSERT_TRUE(child.WaitForText("Waiting for a button press", 60));
    usleep(300000);
    EXPECT_TRUE(ListDir(out_).empty());  // nothing before the press
    EXPECT_EQ(daemon.Control("press 2 for 20000").substr(0, 2), "ok");
    RunResult r = child.Wait(90);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Button 2 pressed"), std::string::npos) << r.err;
    Picture pic = ReadPnm(out_ + "/page.pnm");
    ASSERT_TRUE(pic.error.empty()) << pic.error;
    ExpectMatchesTruth(pic, Mode::Gray, kCorner, 75, Clock::Real);
}

}  // namespace
}  // namespace cli_test
