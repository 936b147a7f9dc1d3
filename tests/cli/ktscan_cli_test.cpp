// The ktscan command line run as a user runs it: bad arguments, the embedded virtual scanner
// and the ktscan-sim daemon, every mode and format read back with libpng, libtiff or a PNM
// reader and compared with the virtual scanner's ground truth.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "run_tool.h"
#include "sim/document.h"

namespace cli_test {
namespace {

const std::string kTool = KTSCAN_BIN;
const std::string kDaemon = KTSCAN_SIM_BIN;

// An area in 1/600 inch, given to the tool in millimetres.
struct Area {
    int left, top, width, height;
};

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
        out_ = dir_ + "/out";
        ASSERT_TRUE(mkdir(tmp_.c_str(), 0700) == 0 || errno == EEXIST) << tmp_;
        ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    }
    void TearDown() override { cli_test::Run("/bin/rm", {"-rf", dir_}, {}); }
    RunResult Tool(std::vector<std::string> args, std::string stdout_file = "") {
        return cli_test::Run(kTool, args, {tmp_, stdout_file, out_});
    }
    std::string dir_, tmp_, out_;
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
        {{"scan", "--resolution", "200"}, "valid values: 75, 150, 300, 600"},
        {{"scan", "--resolution", "1200"}, "valid values: 75, 150, 300, 600"},
        {{"scan", "--y-resolution", "100"}, "valid values: 75, 150, 300, 600, 1200"},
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
    for (const char* text : {"216.07 mm wide and 297.01 mm long", "--mode Color|Gray|Lineart",
                             "--batch[=NAME]", "--on-button", "-p, --progress"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

TEST_F(KtscanCli, MissingDeviceGivesTheCodeInWordsAndNoFile) {
    RunResult r = Tool({"scan", "-d", dir_ + "/no-such-scanner", "-o", "scan.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error 1 (ErrNoDevice)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("could not be opened"), std::string::npos) << r.err;
    EXPECT_TRUE(ListDir(out_).empty());
}

TEST_F(KtscanCli, InfoDecodesBothAbilityRecords) {
    RunResult r = Tool({"info"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* text :
         {"Product:               KT-30872", "Version:               2.05",
          "Vendor:                BRIXA", "KT-30872P", "Sensor:                KSV600",
          "5104 x 7016 pixels (216.07 x 297.01 mm)", "up to 1200 lpi"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

// ---- scans against the ground truth ----------------------------------------------------------

enum class Mode { Color, Gray, Lineart };

Picture ReadAny(const std::string& path, const std::string& format) {
    if (format == "png") return ReadPng(path);
    if (format == "tiff") return ReadTiff(path);
    return ReadPnm(path);
}

double Mse(const Picture& got, const ktsim::Image& truth, int dx, int dy, int margin) {
    double sum = 0;
    size_t n = 0;
    for (int y = margin; y < truth.height - margin; ++y)
        for (int x = margin; x < truth.width - margin; ++x)
            for (int c = 0; c < truth.channels; ++c) {
                double d =
                    double(got.pixels[(size_t(y + dy) * got.width + x + dx) * got.channels + c]) -
                    truth.At(x, y, c);
                sum += d * d;
                ++n;
            }
    return n ? sum / double(n) : 1e9;
}

// Checks a picture against the ground truth of `area`: registration (the best shift is within
// one pixel) and PSNR at least 30 dB away from the edges; line art agrees on 98 % of pixels.
void ExpectMatchesTruth(const Picture& pic, Mode mode, Area area, int dpi) {
    const ktsim::Image truth = ktsim::GroundTruth(
        ktsim::TestChart().get(), {area.left, area.top, area.width, area.height},
        mode == Mode::Color ? ktsim::ScanMode::Color : ktsim::ScanMode::Gray, dpi, dpi);
    ASSERT_EQ(pic.width, uint32_t(truth.width));
    ASSERT_EQ(pic.height, uint32_t(truth.height));
    if (mode == Mode::Lineart) {
        size_t agree = 0;
        for (int y = 0; y < truth.height; ++y)
            for (int x = 0; x < truth.width; ++x)
                agree += (pic.pixels[size_t(y) * pic.width + x] != 0) == (truth.At(x, y) >= 128);
        EXPECT_GE(double(agree) / (double(truth.width) * truth.height), 0.98);
        return;
    }
    const int margin = 4;
    double best = 1e18;
    int best_dx = 9, best_dy = 9;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            double m = Mse(pic, truth, dx, dy, margin);
            if (m < best) best = m, best_dx = dx, best_dy = dy;
        }
    EXPECT_LE(std::abs(best_dx), 1);
    EXPECT_LE(std::abs(best_dy), 1);
    double mse = Mse(pic, truth, 0, 0, margin);
    double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GE(psnr, 30.0);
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
        RunResult r = Tool(args, stdout_file);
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
        ExpectMatchesTruth(pic, c.mode, kCorner, dpi);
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
    RunResult r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(ListDir(out_), (std::vector<std::string>{"pg-007.png", "pg-008.png"}));
    for (const char* name : {"pg-007.png", "pg-008.png"}) {
        Picture pic = ReadPng(out_ + "/" + name);
        ASSERT_TRUE(pic.error.empty()) << pic.error;
        ExpectMatchesTruth(pic, Mode::Gray, kCorner, 75);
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
        RunResult r = Tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string ext = std::string(c.name).substr(5);
        Picture pic = ReadAny(out_ + "/" + c.name, ext == "pbm" ? "pnm" : ext);
        ASSERT_TRUE(pic.error.empty()) << pic.error;
        EXPECT_EQ(pic.width, uint32_t(c.area.width * c.dpi / 600));
        ExpectMatchesTruth(pic, Mode::Lineart, c.area, c.dpi);
    }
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
        ExpectMatchesTruth(pic, Mode::Gray, kSmall, 75);
    };
    {
        SCOPED_TRACE("FIFO");
        const std::string fifo = out_ + "/pipe";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        FifoReader reader(fifo);
        RunResult r = Tool(with({"-o", "pipe", "--format", "pnm"}));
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
        RunResult r = Tool(with({"-o", device, "--format", "png"}));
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
        RunResult r = Tool(with({"-o", "link.pnm"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(IsKind(out_ + "/link.pnm", S_IFLNK));
        EXPECT_EQ(ListDir(out_), std::vector<std::string>{"link.pnm"});
        EXPECT_EQ(ListDir(dir_ + "/target"), std::vector<std::string>{"real.pnm"});
        expect_image(target);
        unlink((out_ + "/link.pnm").c_str());
    }
    {
        SCOPED_TRACE("-o -");
        const std::string stdout_file = dir_ + "/stdout.pnm";
        RunResult r = Tool(with({"-o", "-"}), stdout_file);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ListDir(out_).empty());
        expect_image(stdout_file);
    }
}

// ---- failures and cancelling -----------------------------------------------------------------

TEST_F(KtscanCli, DeviceFailingMidScanGivesTheCodeAndNoFile) {
    // The whole glass (the default area) at 150 dpi: far larger than the driver's ring, so
    // the lines after the break are still to come.
    std::vector<std::string> args = {"scan",         "--mode", "color",
                                     "--resolution", "150",    "--sim-fail-after",
                                     "20",           "-o",     "page.png"};
    RunResult r = Tool(args);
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
    ExpectMatchesTruth(pic, Mode::Gray, kCorner, 75);
}

}  // namespace
}  // namespace cli_test
