// ktscan.exe run as a Windows user runs it, under wine: the embedded virtual scanner and
// ktscan-sim.exe on a named pipe, every mode read back and compared with the virtual scanner's
// ground truth (the command-line tests' criteria), the calibration cache in the temporary
// directory, bad arguments, and a failed scan leaving no file behind. The scanners run on real
// time, so the scans are small and at low resolution.
#include <windows.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "truth_match.h"

namespace {

using cli_test::Area;
using cli_test::Clock;
using cli_test::Mode;
using cli_test::Picture;

struct RunResult {
    DWORD status = 0xFFFFFFFF;
    std::string out, err;
};

std::string ExeDirectory() {
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    const std::string path(self, n);
    return path.substr(0, path.find_last_of("\\/") + 1);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The entries of `dir`, sorted by the system.
std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = entry.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    return names;
}

// Removes what `dir` holds, directories too.
void EmptyDir(const std::string& dir) {
    for (const std::string& name : ListDir(dir)) {
        const std::string path = dir + "\\" + name;
        if (GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) {
            EmptyDir(path);
            RemoveDirectoryA(path.c_str());
        } else {
            DeleteFileA(path.c_str());
        }
    }
}

HANDLE Inheritable(const std::string& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
    std::string line = "\"" + program + "\"";
    for (const std::string& a : args) line += " \"" + a + "\"";
    return line;
}

uint32_t Get32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
           uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
}

// A PNG read back with zlib alone (no libpng for the cross toolchain): the chunks with their
// CRCs, IHDR, pHYs and the IDAT stream. Rows with a filter other than None are refused (the
// tool writes None), as are interlaced images.
Picture ReadPng(const std::string& path) {
    Picture pic;
    const std::string b = ReadFile(path);
    if (b.size() < 8 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        pic.error = "no PNG signature";
        return pic;
    }
    std::string idat;
    bool ended = false;
    for (size_t at = 8; !ended;) {
        if (at + 12 > b.size()) {
            pic.error = "the file ends inside a chunk";
            return pic;
        }
        const uint32_t length = Get32(b, at);
        const std::string type = b.substr(at + 4, 4);
        if (at + 12 + length > b.size()) {
            pic.error = "chunk " + type + " runs past the end";
            return pic;
        }
        const std::string data = b.substr(at + 8, length);
        const uLong crc = crc32(crc32(0L, Z_NULL, 0),
                                reinterpret_cast<const Bytef*>(b.data() + at + 4), length + 4);
        if (crc != Get32(b, at + 8 + length)) {
            pic.error = "bad CRC in chunk " + type;
            return pic;
        }
        if (type == "IHDR" && length == 13) {
            pic.width = Get32(data, 0);
            pic.height = Get32(data, 4);
            pic.bit_depth = uint8_t(data[8]);
            pic.channels = data[9] == 2 ? 3 : 1;
            if (data[12] != 0) pic.error = "interlaced";
        } else if (type == "pHYs" && length == 9 && data[8] == 1) {
            pic.x_dpi = Get32(data, 0) * 0.0254;
            pic.y_dpi = Get32(data, 4) * 0.0254;
        } else if (type == "IDAT") {
            idat += data;
        } else if (type == "IEND") {
            ended = true;
        }
        at += 12 + length;
    }
    if (!pic.error.empty()) return pic;
    const size_t row_bytes =
        pic.bit_depth == 1 ? (pic.width + 7) / 8 : size_t{pic.width} * pic.channels;
    std::vector<uint8_t> raw((row_bytes + 1) * pic.height);
    uLongf size = static_cast<uLongf>(raw.size());
    if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()),
                   static_cast<uLong>(idat.size())) != Z_OK ||
        size != raw.size()) {
        pic.error = "the image data do not inflate to " + std::to_string(raw.size()) + " bytes";
        return pic;
    }
    pic.pixels.resize(size_t{pic.width} * pic.height * pic.channels);
    for (uint32_t y = 0; y < pic.height; ++y) {
        const uint8_t* row = raw.data() + y * (row_bytes + 1);
        if (row[0] != 0) {
            pic.error = "row " + std::to_string(y) + " has filter " + std::to_string(row[0]);
            return pic;
        }
        uint8_t* out = pic.pixels.data() + size_t{y} * pic.width * pic.channels;
        if (pic.bit_depth == 1)  // 1 is white
            for (uint32_t x = 0; x < pic.width; ++x)
                out[x] = ((row[1 + x / 8] >> (7 - x % 8)) & 1) ? 255 : 0;
        else
            std::memcpy(out, row + 1, row_bytes);
    }
    return pic;
}

std::string Mm(int units) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", units * 25.4 / 600.0);
    return b;
}

std::vector<std::string> AreaArgs(Area a) {
    return {"-l", Mm(a.left), "-t", Mm(a.top), "-x", Mm(a.width), "-y", Mm(a.height)};
}

// The top-left corner of the test chart (registration cross, gray ramps, colour patches).
constexpr Area kCorner{0, 0, 1600, 1600};

class KtscanExe : public ::testing::Test {
  protected:
    // One working directory for the run: the tools' temporary directory (TMP and TEMP, so
    // GetTempPathA in ktscan.exe and in ktscan.dll), and the directory the images go to.
    static void SetUpTestSuite() {
        char temp[MAX_PATH + 1];
        GetTempPathA(sizeof temp, temp);
        root_ = std::string(temp) + "ktscan-exe-test-" + std::to_string(GetCurrentProcessId());
        tmp_ = root_ + "\\tmp";
        out_ = root_ + "\\out";
        // Process ids repeat under wine: whatever an earlier run left goes first.
        CreateDirectoryA(root_.c_str(), nullptr);
        EmptyDir(root_);
        CreateDirectoryA(tmp_.c_str(), nullptr);
        CreateDirectoryA(out_.c_str(), nullptr);
        SetEnvironmentVariableA("TMP", tmp_.c_str());
        SetEnvironmentVariableA("TEMP", tmp_.c_str());
    }
    static void TearDownTestSuite() {
        EmptyDir(root_);
        RemoveDirectoryA(root_.c_str());
    }
    void SetUp() override { EmptyDir(out_); }

    // Runs ktscan.exe to its end in the image directory; standard output goes to `stdout_file`
    // when given.
    static RunResult Tool(const std::vector<std::string>& args, const std::string& stdout_file = "",
                          const std::string& stdin_file = "") {
        return Run(ExeDirectory() + "ktscan.exe", args, stdout_file, stdin_file);
    }
    // The same on the driver's virtual clock (ktscan_virtual_clock.exe, its embedded scanner on
    // the same clock), with a calibration cache of its own: the images lie exactly on the truth
    // whatever the machine's load.
    static RunResult VirtualClockTool(const std::vector<std::string>& args,
                                      const std::string& stdout_file = "") {
        const std::string tmp = root_ + "\\tmp-virtual";
        CreateDirectoryA(tmp.c_str(), nullptr);
        SetEnvironmentVariableA("TMP", tmp.c_str());
        SetEnvironmentVariableA("TEMP", tmp.c_str());
        RunResult r = Run(ExeDirectory() + "ktscan_virtual_clock.exe", args, stdout_file, "");
        SetEnvironmentVariableA("TMP", tmp_.c_str());
        SetEnvironmentVariableA("TEMP", tmp_.c_str());
        return r;
    }

    // Standard input is `stdin_file`, else NUL.
    static RunResult Run(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stdout_file, const std::string& stdin_file) {
        const std::string out_path = stdout_file.empty() ? root_ + "\\stdout.txt" : stdout_file;
        const std::string err_path = root_ + "\\stderr.txt";
        HANDLE out = Inheritable(out_path, GENERIC_WRITE, CREATE_ALWAYS);
        HANDLE err = Inheritable(err_path, GENERIC_WRITE, CREATE_ALWAYS);
        HANDLE in =
            Inheritable(stdin_file.empty() ? "NUL" : stdin_file, GENERIC_READ, OPEN_EXISTING);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in;
        si.hStdOutput = out;
        si.hStdError = err;
        PROCESS_INFORMATION pi{};
        std::string line = CommandLine(program, args);
        RunResult r;
        if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, out_.c_str(),
                           &si, &pi)) {
            if (WaitForSingleObject(pi.hProcess, 240000) != WAIT_OBJECT_0)
                TerminateProcess(pi.hProcess, 999);
            WaitForSingleObject(pi.hProcess, INFINITE);
            GetExitCodeProcess(pi.hProcess, &r.status);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
        CloseHandle(out);
        CloseHandle(err);
        CloseHandle(in);
        if (stdout_file.empty()) r.out = ReadFile(out_path);
        r.err = ReadFile(err_path);
        return r;
    }

    static std::string root_, tmp_, out_;
};

std::string KtscanExe::root_, KtscanExe::tmp_, KtscanExe::out_;

// First, so the later scans find their settings calibrated: the cache is built in the
// temporary directory of the user, and `status` reads it back.
TEST_F(KtscanExe, CalibrateThenStatusShowsAUsableCacheInTheTemporaryDirectory) {
    const std::string cache = tmp_ + "\\ktscan-sim\\R415VA.shd";
    RunResult r = Tool({"status", "--simulate"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_NE(r.out.find("Calibration:        2 (none usable"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Cache file:         " + cache + " (not present)"), std::string::npos)
        << r.out;

    r = Tool({"calibrate", "--simulate"});
    ASSERT_EQ(r.status, 0u) << r.err;
    EXPECT_NE(r.err.find("Calibration complete; cache file " + cache), std::string::npos) << r.err;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExA(cache.c_str(), GetFileExInfoStandard, &data)) << cache;
    const std::string size = std::to_string(data.nFileSizeLow);
    EXPECT_GT(data.nFileSizeLow, 0u);

    r = Tool({"status"});
    EXPECT_EQ(r.status, 0u) << r.err;
    for (const std::string& text :
         {std::string("Device:             embedded virtual scanner"),
          std::string("Calibration:        0 (complete: every calibrated setting is in the cache)"),
          "Cache file:         " + cache + " (" + size + " bytes)"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_EQ(r.out.find("Last error"), std::string::npos) << r.out;
}

// Where a case's image goes, and so how the tool learns the format.
enum class Output { ByExtension, ByFormatOption, StandardOutput };

TEST_F(KtscanExe, EveryModeAndFormatGivesAnImageOfTheRightSizeMatchingTheGroundTruth) {
    struct Case {
        Mode mode;
        const char* mode_arg;  // prefixes and any case are accepted
        const char* format;
        int dpi;
        Area area;
        Output output;
        int channels, depth;
    };
    // Each mode in both formats.
    const Case cases[] = {
        {Mode::Color, "Color", "png", 75, kCorner, Output::ByExtension, 3, 8},
        {Mode::Color, "c", "pnm", 75, kCorner, Output::ByFormatOption, 3, 8},
        {Mode::Gray, "g", "pnm", 75, kCorner, Output::StandardOutput, 1, 8},
        {Mode::Gray, "GRAY", "png", 75, kCorner, Output::ByFormatOption, 1, 8},
        {Mode::Lineart, "LINE", "pnm", 75, kCorner, Output::ByFormatOption, 1, 1},
        {Mode::Lineart, "lineart", "png", 75, kCorner, Output::ByExtension, 1, 1},
        // Another resolution, and an area that is not square.
        {Mode::Gray, "gray", "pnm", 150, {0, 0, 1000, 800}, Output::ByExtension, 1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode_arg) + " " + c.format + " " + std::to_string(c.dpi));
        std::vector<std::string> args = {
            "scan", "--mode", c.mode_arg, "--resolution", std::to_string(c.dpi), "-p"};
        for (const std::string& a : AreaArgs(c.area)) args.push_back(a);
        std::string name, stdout_file;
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
                stdout_file = root_ + "\\stdout.img";
                break;
        }
        const std::string path = stdout_file.empty() ? out_ + "\\" + name : stdout_file;
        RunResult r = VirtualClockTool(args, stdout_file);
        ASSERT_EQ(r.status, 0u) << r.err;
        EXPECT_NE(r.err.find("Scanning: 100%"), std::string::npos) << r.err;  // -p
        EXPECT_EQ(ListDir(out_), name.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{name});  // no temporary
        const bool png = std::string(c.format) == "png";
        Picture pic = png ? ReadPng(path) : cli_test::ReadPnm(path);
        ASSERT_TRUE(pic.error.empty()) << pic.error;
        if (png) {
            EXPECT_NEAR(pic.x_dpi, c.dpi, 0.05);
            EXPECT_NEAR(pic.y_dpi, c.dpi, 0.05);
        }
        EXPECT_EQ(pic.channels, c.channels);
        EXPECT_EQ(pic.bit_depth, c.depth);
        EXPECT_EQ(pic.width, uint32_t(c.area.width * c.dpi / 600));
        EXPECT_EQ(pic.height, uint32_t(c.area.height * c.dpi / 600));
        cli_test::ExpectMatchesTruth(pic, c.mode, c.area, c.dpi, Clock::Virtual);
        DeleteFileA(path.c_str());
    }
}

// ktscan-sim.exe serving the virtual scanner on a named pipe, reached with -d \\.\pipe\NAME.
TEST_F(KtscanExe, ScansFromKtscanSimOnANamedPipe) {
    const std::string name = "ktscan-exe-test-" + std::to_string(GetCurrentProcessId());
    const std::string pipe = "\\\\.\\pipe\\" + name;
    std::string command = CommandLine(ExeDirectory() + "ktscan-sim.exe", {"--socket", name});
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION daemon{};
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &daemon));
    bool serving = false;
    for (int i = 0; i < 200 && !serving; ++i) {
        serving = WaitNamedPipeA(pipe.c_str(), 50) != 0;  // fails at once while there is no pipe
        if (!serving) Sleep(50);
    }
    EXPECT_TRUE(serving) << pipe;

    std::vector<std::string> args = {"scan",         "-d", pipe, "--mode",  "Gray",
                                     "--resolution", "75", "-o", "pipe.pnm"};
    for (const std::string& a : AreaArgs(kCorner)) args.push_back(a);
    RunResult r = Tool(args);
    TerminateProcess(daemon.hProcess, 0);
    WaitForSingleObject(daemon.hProcess, INFINITE);
    CloseHandle(daemon.hThread);
    CloseHandle(daemon.hProcess);
    ASSERT_EQ(r.status, 0u) << r.err;
    Picture pic = cli_test::ReadPnm(out_ + "\\pipe.pnm");
    ASSERT_TRUE(pic.error.empty()) << pic.error;
    cli_test::ExpectMatchesTruth(pic, Mode::Gray, kCorner, 75, Clock::Real);

    // Without a daemon the pipe is not there: the driver's code, and the system's reason.
    r = Tool({"scan", "-d", pipe, "-o", "none.pnm"});
    EXPECT_EQ(r.status, 1u);
    EXPECT_NE(r.err.find("error 1 (ErrNoDevice)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no ktscan-sim.exe serves that pipe"), std::string::npos) << r.err;
    EXPECT_TRUE(ListDir(out_) == std::vector<std::string>{"pipe.pnm"});
}

TEST_F(KtscanExe, BadArgumentsExitTwoWithAMessageAndLeaveNoFile) {
    struct Case {
        std::vector<std::string> args;
        std::string expect;
    };
    const Case cases[] = {
        {{"scan", "--mode", "Halftone", "-o", "a.pnm"}, "valid modes: Color, Gray, Lineart"},
        {{"scan", "--resolution", "250", "-o", "a.pnm"},
         "valid values: 50, 75, 100, 150, 200, 300, 400, 600"},
        {{"scan", "-l", "217", "-o", "a.pnm"}, "from 0 to 216.07"},
        {{"scan", "--bogus", "-o", "a.pnm"}, "unknown option '--bogus'"},
        {{"scan", "-o", "page.tiff"},
         "this ktscan writes png and pnm only (the libraries for tiff"},
        {{"scan", "--format", "jpeg", "-o", "a.img"}, "writes png and pnm only"},
        {{"scan", "-o", "page.pdf"}, "writes png and pnm only"},
        {{"udev-rule"}, "udev rules are for Linux"},
        {{"frobnicate"}, "valid commands: scan, calibrate"},
    };
    for (const Case& c : cases) {
        RunResult r = Tool(c.args);
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, 2u) << joined << r.err;
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << joined << "\n" << r.err;
        EXPECT_TRUE(ListDir(out_).empty()) << joined;
    }
}

// The link breaks mid-scan (a fault injected into the virtual scanner): the file is not left
// half-written, and an earlier file of that name keeps its content; standard output, which
// cannot be taken back, is said to be incomplete.
TEST_F(KtscanExe, AFailedScanLeavesNoHalfWrittenFile) {
    const std::string earlier = "an earlier image\n";
    {
        std::ofstream f(out_ + "\\kept.pnm", std::ios::binary);
        f << earlier;
    }
    std::vector<std::string> args = {"scan", "--mode",           "gray", "--resolution",
                                     "75",   "--sim-fail-after", "60"};
    for (const std::string& a : AreaArgs(kCorner)) args.push_back(a);
    for (const char* name : {"new.pnm", "kept.pnm"}) {
        std::vector<std::string> a = args;
        a.insert(a.end(), {"-o", name});
        RunResult r = Tool(a);
        EXPECT_EQ(r.status, 1u) << name << r.err;
        EXPECT_NE(r.err.find("ReadScan (reading line"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(ErrIo)"), std::string::npos) << r.err;
        EXPECT_EQ(ListDir(out_), std::vector<std::string>{"kept.pnm"}) << name;
    }
    EXPECT_EQ(ReadFile(out_ + "\\kept.pnm"), earlier);
    RunResult r = Tool(args, root_ + "\\stdout.img");
    EXPECT_EQ(r.status, 1u) << r.err;
    EXPECT_NE(r.err.find("the image written to standard output is incomplete"), std::string::npos)
        << r.err;
}

// The temporary directory of the tools set to `dir` for a while.
class TemporaryDirectory {
  public:
    explicit TemporaryDirectory(const std::string& dir) {
        GetEnvironmentVariableA("TMP", old_, sizeof old_);
        CreateDirectoryA(dir.c_str(), nullptr);
        SetEnvironmentVariableA("TMP", dir.c_str());
        SetEnvironmentVariableA("TEMP", dir.c_str());
    }
    ~TemporaryDirectory() {
        SetEnvironmentVariableA("TMP", old_);
        SetEnvironmentVariableA("TEMP", old_);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  private:
    char old_[MAX_PATH + 1] = {};
};

// A batch: numbered files, each a whole page; with --batch-prompt, one page per <RETURN> (a
// console line ends in CR LF) until the input ends. Without a cache (a temporary directory of
// its own), so the first page is calibrated by its own scan start and scanned with the tables
// just computed: they must give the image that tables read back from the cache give (the
// second page).
TEST_F(KtscanExe, BatchWritesOneNumberedFilePerPage) {
    TemporaryDirectory fresh(root_ + "\\fresh-tmp");
    std::vector<std::string> args = {"scan",          "--mode", "gray",
                                     "--resolution",  "75",     "--batch=pg-%03d.pnm",
                                     "--batch-start", "7"};
    for (const std::string& a : AreaArgs(kCorner)) args.push_back(a);
    std::vector<std::string> counted = args;
    counted.insert(counted.end(), {"--batch-count", "2"});
    RunResult r = Tool(counted);
    ASSERT_EQ(r.status, 0u) << r.err;
    ASSERT_EQ(ListDir(out_), (std::vector<std::string>{"pg-007.pnm", "pg-008.pnm"}));
    for (const char* name : {"pg-007.pnm", "pg-008.pnm"}) {
        SCOPED_TRACE(name);
        Picture pic = cli_test::ReadPnm(out_ + "\\" + name);
        ASSERT_TRUE(pic.error.empty()) << pic.error;
        cli_test::ExpectMatchesTruth(pic, Mode::Gray, kCorner, 75, Clock::Real);
    }

    EmptyDir(out_);
    const std::string input = root_ + "\\input.txt";
    {
        std::ofstream f(input, std::ios::binary);
        f << "\r\n";
    }
    args.push_back("--batch-prompt");
    r = Tool(args, "", input);
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_NE(r.err.find("Place document no. 8 on the scanner."), std::string::npos) << r.err;
    EXPECT_EQ(ListDir(out_), std::vector<std::string>{"pg-007.pnm"});
}

TEST_F(KtscanExe, InfoAndButtonsReachTheEmbeddedScanner) {
    RunResult r = Tool({"info"});
    EXPECT_EQ(r.status, 0u) << r.err;
    for (const char* text : {"Product:               KT-30872P", "Vendor:                BRIXA",
                             "5104 x 7016 pixels (216.07 x 297.01 mm)",
                             "Started up:            yes (feature word 0x7A412BF7)"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    r = Tool({"buttons", "--simulate", "--sim-press", "2@0.5", "--count", "1"});
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_NE(r.out.find("button 2"), std::string::npos) << r.out;
}

}  // namespace
