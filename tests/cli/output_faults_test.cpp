// Every file operation on the output file fails in turn — creating it, each write, closing it,
// naming it — for every format, as the allocation sweep does for allocations: each failure is
// reported with a reason and leaves no file behind, and a run in which nothing fails leaves
// exactly the finished file.
//
// The faults come from this test binary's own definitions of mkostemp, fwrite, write, fclose
// and rename, which take the place of the C library's for the tool's code and for libpng,
// libtiff and libjpeg alike, and act only on the output's temporary file.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "destination.h"

namespace {

enum class Op { None, Open, Write, Close, Rename };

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

TEST(OutputFaults, EveryFileOperationFailingInTurnLeavesNoFile) {
    const char* base = std::getenv("TMPDIR");
    std::string root = std::string(base && *base ? base : "/tmp") + "/ktscan-output-faults-XXXXXX";
    std::vector<char> buffer(root.begin(), root.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr) << root;
    const std::string dir = buffer.data();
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
        for (Op op : {Op::Open, Op::Write, Op::Close, Op::Rename}) {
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
                EXPECT_FALSE(error.empty());
                EXPECT_TRUE(Entries(dir).empty()) << Entries(dir)[0];
                for (const std::string& e : Entries(dir)) unlink((dir + "/" + e).c_str());
            }
            EXPECT_GE(failures, 1) << c.name << " op " << int(op) << " never reached the output";
        }
    }
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace ktscan_cli
