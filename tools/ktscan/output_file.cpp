#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ktscan_cli {

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Open(const std::string& path, std::string* error) {
    path_ = path;
    if (path.empty()) {
        stream_ = stdout;
        return true;
    }
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = dir + (slash == std::string::npos ? "/" : "") + "." + base + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    temp_ = name.data();
    // The finished file gets the permissions a newly created file would get.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    stream_ = fdopen(fd, "wb");
    if (!stream_) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        close(fd);
        Discard();
        return false;
    }
    return true;
}

bool OutputFile::Commit(std::string* error) {
    if (path_.empty()) {
        if (std::fflush(stdout) != 0) {
            *error = std::string("writing standard output failed: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    FILE* f = stream_;
    stream_ = nullptr;
    if (std::fclose(f) != 0) {
        *error = "writing " + path_ + " failed: " + std::strerror(errno);
        Discard();
        return false;
    }
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
        *error = "cannot name the image " + path_ + ": " + std::strerror(errno);
        Discard();
        return false;
    }
    temp_.clear();
    return true;
}

void OutputFile::Discard() {
    if (stream_ && stream_ != stdout) std::fclose(stream_);
    stream_ = nullptr;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
}

}  // namespace ktscan_cli
