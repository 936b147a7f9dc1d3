/*
 * Starts tools as child processes, collects their output and exit status, and decodes the PNG and
 * TIFF images they leave. Run and Child both start through Spawn, which hands back the parent's
 * pipe ends; Run reads until the pipes close and then reaps, while Child reads standard error in
 * small steps so that a test can act on a tool still running. The image readers fill the same
 * Picture and report failure in its error field.
 */
#include "run_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace cli_test {
namespace {

// Takes the raw status of waitpid, not an exit code. A child killed by SIGKILL (9) gives 137, as a
// shell would report it.
int StatusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Returns the child's pid, or -1. With stdout_file set, *out_fd becomes -1; without in_fd the
// child reads /dev/null, even when stdin_pipe is set.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const RunOptions& o,
            int* out_fd, int* err_fd, int* in_fd = nullptr) {
    // Close-on-exec keeps the original pipe ends out of the new program; the dup2 copies on 0, 1
    // and 2 do not inherit the flag. Otherwise a child would hold the write end of its own input
    // and never see it end.
    int out_pipe[2] = {-1, -1}, err_pipe[2], in_pipe[2] = {-1, -1};
    if (o.stdin_pipe && in_fd && pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
    if (o.stdout_file.empty() && pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Child: standard input closed-but-valid, output to the pipe or file.
        int null = open("/dev/null", O_RDONLY);
        dup2(in_pipe[0] >= 0 ? in_pipe[0] : null, 0);
        if (o.stdout_file.empty()) {
            dup2(out_pipe[1], 1);
        } else {
            int f = open(o.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(f, 1);
        }
        dup2(err_pipe[1], 2);
        if (!o.tmpdir.empty()) setenv("TMPDIR", o.tmpdir.c_str(), 1);
        // Comes after stdout_file is opened, so a relative stdout_file is resolved in the parent's
        // directory but a relative program path in cwd. _exit leaves without running the exit
        // handlers or flushing the stdio buffers copied from the parent.
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent must drop its copies of the write ends, or its reads would never reach end of
    // file.
    if (out_pipe[1] >= 0) close(out_pipe[1]);
    close(err_pipe[1]);
    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
        *in_fd = in_pipe[1];
    }
    *out_fd = out_pipe[0];
    *err_fd = err_pipe[0];
    return pid;
}

}  // namespace

// Reads both streams together, since a child blocked on a full error pipe would never finish its
// output. If the start fails, the status stays -1.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
    int out_fd = -1, err_fd = -1;
    RunResult r;
    pid_t pid = Spawn(program, args, options, &out_fd, &err_fd);
    if (pid < 0) return r;
    std::vector<pollfd> fds;
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    fds.push_back({err_fd, POLLIN, 0});
    while (!fds.empty()) {
        // The 1000 ms only bound one poll; a silent child is waited for again, without an overall
        // limit.
        if (poll(fds.data(), fds.size(), 1000) < 0) break;
        // Backwards, so that erasing an entry does not move one still to be visited.
        for (size_t i = fds.size(); i-- > 0;) {
            // A closed pipe may report POLLHUP alone; the read then returns 0 and the entry is
            // removed, which is how the outer loop ends.
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            (fds[i].fd == out_fd ? r.out : r.err).append(buffer, static_cast<size_t>(n));
        }
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    r.status = StatusOf(raw);
    return r;
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const RunOptions& options) {
    // Nothing here reads the child's standard output, so a pipe could fill and block it; it goes
    // to /dev/null unless a file was asked for.
    RunOptions o = options;
    if (o.stdout_file.empty()) o.stdout_file = "/dev/null";
    int out_fd = -1;
    pid_ = Spawn(program, args, o, &out_fd, &err_fd_, &in_fd_);
}

void Child::WriteInput(const std::string& text) {
    if (in_fd_ >= 0 && write(in_fd_, text.data(), text.size()) < 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
}

// SIGKILL also ends a child stopped by SIGSTOP, so the waitpid cannot hang on one. After Wait,
// pid_ is -1 and only the descriptors are left to close.
Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) close(err_fd_);
    if (in_fd_ >= 0) close(in_fd_);
}

// Makes at most one read, of up to 4096 bytes, so callers loop. End of file sets err_fd_ to -1,
// which they take as the end of the text.
void Child::Drain(int timeout_ms) {
    if (err_fd_ < 0) return;
    pollfd p{err_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buffer[4096];
    ssize_t n = read(err_fd_, buffer, sizeof buffer);
    if (n <= 0) {
        close(err_fd_);
        err_fd_ = -1;
        return;
    }
    result_.err.append(buffer, static_cast<size_t>(n));
}

// Searches everything gathered so far, so text split between two reads is found and text that came
// before the call matches at once.
bool Child::WaitForText(const std::string& text, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (result_.err.find(text) == std::string::npos) {
        if (err_fd_ < 0 || std::chrono::steady_clock::now() > end) return false;
        Drain(100);
    }
    return true;
}

void Child::Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

// Drains between the checks, so that a child with much to say does not block on a full pipe and
// run into the time limit.
RunResult Child::Wait(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int raw = 0;
    for (;;) {
        Drain(50);
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) break;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &raw, 0);
            break;
        }
    }
    // The pid is reaped and may be reused, so Signal and the destructor must not touch it. What is
    // still in the pipe is then read to its end, keeping the child's last messages.
    pid_ = -1;
    while (err_fd_ >= 0) Drain(100);
    result_.status = StatusOf(raw);
    return result_;
}

std::string MakeTempDir(const std::string& name) {
    const char* base = std::getenv("KT_CLI_TEST_TMP");
    std::string root = base ? base : "/tmp";
    std::string pattern = root + "/" + name + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy. The root
    // must already exist; failure gives an empty string.
    std::vector<char> b(pattern.begin(), pattern.end());
    b.push_back('\0');
    if (!mkdtemp(b.data())) return "";
    return b.data();
}

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order. A directory that cannot be opened gives an empty list, like an
    // empty one.
    std::sort(names.begin(), names.end());
    return names;
}

Picture ReadPng(const std::string& path) {
    Picture pic;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        pic.error = "cannot open " + path;
        return pic;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng jumps back here on an error in any later call, so this
    // one branch cleans up for them.
    if (setjmp(png_jmpbuf(png))) {
        pic.error = "libpng could not read " + path;
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return pic;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    pic.width = png_get_image_width(png, info);
    pic.height = png_get_image_height(png, info);
    pic.bit_depth = png_get_bit_depth(png, info);
    int type = png_get_color_type(png, info);
    pic.channels = type == PNG_COLOR_TYPE_RGB ? 3 : 1;
    png_uint_32 rx = 0, ry = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER) {
        // pHYs counts pixels per metre and an inch is 0.0254 m: 11811 gives 299.9994, so compare
        // with a tolerance.
        pic.x_dpi = rx * 0.0254;
        pic.y_dpi = ry * 0.0254;
    }
    // Must precede png_read_update_info to take effect. It gives each gray sample its own byte, as
    // the buffer size assumes, while bit_depth keeps the file's value.
    if (pic.bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    png_read_update_info(png, info);
    pic.pixels.resize(size_t{pic.width} * pic.height * pic.channels);
    for (uint32_t y = 0; y < pic.height; ++y)
        png_read_row(png, pic.pixels.data() + size_t{y} * pic.width * pic.channels, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return pic;
}

Picture ReadTiff(const std::string& path) {
    Picture pic;
    // Silences libtiff's error messages for the whole process; failures are taken from return
    // values instead.
    TIFFSetErrorHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) {
        pic.error = "libtiff could not open " + path;
        return pic;
    }
    uint16_t spp = 0, bps = 0, unit = 0, photometric = 0;
    float xr = 0, yr = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &pic.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &pic.height);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr)) pic.x_dpi = xr;
    if (TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr)) pic.y_dpi = yr;
    TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    // Other units, or none stored (unit stays 0), would make the numbers something else than dots
    // per inch.
    if (unit != RESUNIT_INCH) pic.x_dpi = pic.y_dpi = 0;
    pic.channels = spp;
    pic.bit_depth = bps;
    std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize(t)));
    pic.pixels.resize(size_t{pic.width} * pic.height * spp);
    for (uint32_t y = 0; y < pic.height; ++y) {
        if (TIFFReadScanline(t, line.data(), y, 0) != 1) {
            pic.error = "libtiff could not read line " + std::to_string(y);
            break;
        }
        uint8_t* row = pic.pixels.data() + size_t{y} * pic.width * spp;
        if (bps == 1) {
            for (uint32_t x = 0; x < pic.width; ++x) {
                bool bit = (line[x / 8] >> (7 - x % 8)) & 1;
                // In such files a 0 bit is white; flipping makes 255 white whichever way the file
                // was written.
                if (photometric == PHOTOMETRIC_MINISWHITE) bit = !bit;
                row[x] = bit ? 255 : 0;
            }
        } else {
            std::memcpy(row, line.data(), size_t{pic.width} * spp);
        }
    }
    TIFFClose(t);
    return pic;
}

}  // namespace cli_test
