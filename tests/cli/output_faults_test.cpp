// Every file operation on the output file fails in turn — creating it, each write, giving the
// unnamed file its hidden name, closing it, naming it — for every format, as the allocation sweep
// does for allocations: each failure is reported with a reason and leaves no file behind, and a run
// in which nothing fails leaves exactly the finished file.
//
// The faults come from this test binary's own definitions of open, mkostemp, fwrite, write,
// linkat, fclose and rename, which take the place of the C library's for the tool's code and for
// libpng, libtiff and libjpeg alike, and act only on the output's temporary file.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "destination.h"

namespace {

enum class Op { None, Open, Write, Link, Close, Rename };

struct FaultPlan {
    Op op = Op::None;
    long at = 0;     // the call (1, 2, ...) of `op` on the output that fails
    long calls = 0;  // calls of `op` on the output so far
    bool hit = false;
    int fd = -1;  // the output's temporary file
    char temp[4096] = {};
};
FaultPlan g_plan;

bool Strike(Op op) {
    if (g_plan.op != op || g_plan.hit || ++g_plan.calls != g_plan.at) return false;
    g_plan.hit = true;
    return true;
}

template <typename F>
F Real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// The unnamed output file (O_TMPFILE), where the file system has them.
int open(const char* path, int flags, ...) {
    static auto real = Real<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    const bool output = (flags & O_TMPFILE) == O_TMPFILE;
    if (output && Strike(Op::Open)) {
        errno = EACCES;
        return -1;
    }
    const int fd = real(path, flags, mode);
    if (output) g_plan.fd = fd;
    return fd;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    static auto real = Real<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (g_plan.fd >= 0 && Strike(Op::Link)) {
        errno = ENOSPC;
        return -1;
    }
    const int r = real(from_dir, from, to_dir, to, flags);
    if (r == 0) std::snprintf(g_plan.temp, sizeof g_plan.temp, "%s", to);
    return r;
}

int mkostemp(char* pattern, int flags) {
    static auto real = Real<int (*)(char*, int)>("mkostemp");
    if (Strike(Op::Open)) {
        errno = EACCES;
        return -1;
    }
    const int fd = real(pattern, flags);
    g_plan.fd = fd;
    std::snprintf(g_plan.temp, sizeof g_plan.temp, "%s", pattern);
    return fd;
}

size_t fwrite(const void* data, size_t size, size_t n, FILE* f) {
    static auto real = Real<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
    if (g_plan.fd >= 0 && fileno(f) == g_plan.fd && Strike(Op::Write)) {
        errno = ENOSPC;
        return 0;
    }
    return real(data, size, n, f);
}

ssize_t write(int fd, const void* data, size_t n) {
    static auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
    // libtiff writes through its own duplicate of the descriptor.
    struct stat a {
    }, b{};
    if (g_plan.fd >= 0 && fd > 2 && fstat(fd, &a) == 0 && fstat(g_plan.fd, &b) == 0 &&
        a.st_ino == b.st_ino && a.st_dev == b.st_dev && Strike(Op::Write)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, data, n);
}

int fclose(FILE* f) {
    static auto real = Real<int (*)(FILE*)>("fclose");
    const bool ours = g_plan.fd >= 0 && fileno(f) == g_plan.fd;
    const int r = real(f);
    if (ours) g_plan.fd = -1;
    if (ours && Strike(Op::Close)) {
        errno = EIO;
        return EOF;
    }
    return r;
}

int rename(const char* from, const char* to) {
    static auto real = Real<int (*)(const char*, const char*)>("rename");
    if (std::strcmp(from, g_plan.temp) == 0 && Strike(Op::Rename)) {
        errno = EXDEV;
        return -1;
    }
    return real(from, to);
}

}  // extern "C"

namespace ktscan_cli {
namespace {

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The errno each operation's fault leaves (see the definitions above).
int InjectedErrno(Op op) {
    switch (op) {
        case Op::Open:
            return EACCES;
        case Op::Close:
            return EIO;
        case Op::Rename:
            return EXDEV;
        default:
            return ENOSPC;
    }
}

// Writes a small image the way `ktscan scan` does; false with the reason.
bool WriteImage(const std::string& path, Format format, PixelKind kind, std::string* error) {
    ImageInfo info;
    info.width = 61;
    info.height = 47;
    info.kind = kind;
    info.x_dpi = info.y_dpi = 150;
    Destination d;
    if (!d.Open(path, format, 75, error)) return false;
    if (!d.writer->Begin(info)) {
        *error = d.writer->Error();
        return false;
    }
    std::vector<uint8_t> row(info.LineBytes());
    for (uint32_t y = 0; y < info.height; ++y) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 7 + y * 13);
        if (!d.writer->WriteRow(row.data())) {
            *error = d.writer->Error();
            return false;
        }
    }
    if (!d.writer->EndPage()) {
        *error = d.writer->Error();
        return false;
    }
    return d.Close(error);
}

std::string MakeTestDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string root = std::string(base && *base ? base : "/tmp") + "/ktscan-output-faults-XXXXXX";
    std::vector<char> buffer(root.begin(), root.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) ? buffer.data() : "";
}

// Whether the file system under `dir` has unnamed files (O_TMPFILE).
bool HasUnnamedFiles(const std::string& dir) {
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    g_plan = FaultPlan{};
    if (fd < 0) return false;
    close(fd);
    return true;
}

TEST(OutputFaults, EveryFileOperationFailingInTurnLeavesNoFile) {
    const std::string dir = MakeTestDirectory();
    ASSERT_FALSE(dir.empty());
    const bool unnamed = HasUnnamedFiles(dir);
    struct Case {
        Format format;
        PixelKind kind;
        const char* name;
    };
    const Case cases[] = {
        {Format::Png, PixelKind::Color, "page.png"},  {Format::Pnm, PixelKind::Gray, "page.pgm"},
        {Format::Tiff, PixelKind::Color, "page.tif"}, {Format::Tiff, PixelKind::Lineart, "la.tif"},
        {Format::Jpeg, PixelKind::Gray, "page.jpg"},  {Format::Pdf, PixelKind::Color, "page.pdf"},
        {Format::Pdf, PixelKind::Lineart, "la.pdf"},
    };
    for (const Case& c : cases) {
        for (Op op : {Op::Open, Op::Write, Op::Link, Op::Close, Op::Rename}) {
            if (op == Op::Link && !unnamed) continue;  // the file had its hidden name throughout
            long failures = 0;
            for (long at = 1;; ++at) {
                SCOPED_TRACE(std::string(c.name) + " op " + std::to_string(int(op)) + " call " +
                             std::to_string(at));
                ASSERT_LT(at, 100000) << "the sweep does not end";
                g_plan = FaultPlan{};
                g_plan.op = op;
                g_plan.at = at;
                const std::string path = dir + "/" + c.name;
                std::string error;
                const bool ok = WriteImage(path, c.format, c.kind, &error);
                const bool hit = g_plan.hit;
                g_plan = FaultPlan{};
                if (!hit) {
                    // Past the last call: the run completes with the finished file alone.
                    EXPECT_TRUE(ok) << error;
                    EXPECT_EQ(Entries(dir), std::vector<std::string>{c.name});
                    unlink(path.c_str());
                    break;
                }
                ++failures;
                EXPECT_FALSE(ok);
                // The file and the system's reason.
                EXPECT_NE(error.find(path), std::string::npos) << error;
                EXPECT_NE(error.find(std::strerror(InjectedErrno(op))), std::string::npos) << error;
                EXPECT_TRUE(Entries(dir).empty()) << Entries(dir)[0];
                for (const std::string& e : Entries(dir)) unlink((dir + "/" + e).c_str());
            }
            EXPECT_GE(failures, 1) << c.name << " op " << int(op) << " never reached the output";
        }
    }
    rmdir(dir.c_str());
}

// A full device, for real: every writer names it and says why.
TEST(OutputFaults, AFullDeviceIsNamedWithTheSystemsReasonByEveryWriter) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    struct Case {
        Format format;
        PixelKind kind;
    };
    const Case cases[] = {{Format::Png, PixelKind::Color},   {Format::Pnm, PixelKind::Gray},
                          {Format::Tiff, PixelKind::Color},  {Format::Tiff, PixelKind::Lineart},
                          {Format::Jpeg, PixelKind::Gray},   {Format::Pdf, PixelKind::Color},
                          {Format::Pdf, PixelKind::Lineart}, {Format::Png, PixelKind::Lineart}};
    for (const Case& c : cases) {
        SCOPED_TRACE(FormatName(c.format));
        std::string error;
        EXPECT_FALSE(WriteImage("/dev/full", c.format, c.kind, &error));
        EXPECT_NE(error.find("/dev/full"), std::string::npos) << error;
        EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
    }
}

// A scan killed with SIGKILL runs no clean-up: what it was writing must not be in the directory
// at all, not even under a hidden name.
TEST(OutputFaults, AWriterKilledMidImageLeavesNothingInTheDirectory) {
    const std::string dir = MakeTestDirectory();
    ASSERT_FALSE(dir.empty());
    if (!HasUnnamedFiles(dir)) GTEST_SKIP() << dir << " has no unnamed files (O_TMPFILE)";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Destination d;
        std::string error;
        if (!d.Open(dir + "/page.pnm", Format::Pnm, 75, &error)) _exit(3);
        std::vector<uint8_t> bytes(1 << 20, 0x5A);
        std::fwrite(bytes.data(), 1, bytes.size(), d.file.Stream());
        std::fflush(d.file.Stream());
        [[maybe_unused]] ssize_t n = ::write(ready[1], "w", 1);
        for (;;) pause();  // killed here, mid-image
    }
    close(ready[1]);
    char c = 0;
    const bool wrote = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    // What the child wrote has reached the file system, with no name.
    EXPECT_TRUE(Entries(dir).empty()) << Entries(dir)[0];
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(wrote) << "the child could not open its output (status " << status << ")";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(Entries(dir).empty()) << Entries(dir)[0];
    for (const std::string& e : Entries(dir)) unlink((dir + "/" + e).c_str());
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace ktscan_cli
