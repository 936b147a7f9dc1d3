// What every platform shares of OutputFile: finishing and dropping a destination. Opening it is
// system-specific (output_file_open.cpp).
#include "output_file.h"

#include <cerrno>
#include <cstring>

#include "output_file_system.h"

namespace ktscan_cli {

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Commit(std::string* error) {
    if (path_.empty()) {
        if (std::fflush(stdout) != 0) {
            *error = std::string("writing standard output failed: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    FILE* f = stream_;
    // Commit owns the stream from here, so Discard on the failure paths below cannot close it a
    // second time.
    stream_ = nullptr;
    // An unnamed file gets its name through its open descriptor, so this must come before the
    // close.
    if (!direct_ && !NameFinishedFile(f, error)) {
        std::fclose(f);
        Discard();
        return false;
    }
    // Closing flushes the last buffered bytes; a failure here is caught before any rename, so a
    // file already at the target stays as it was.
    if (std::fclose(f) != 0) {
        *error = "writing " + path_ + " failed: " + std::strerror(errno);
        Discard();
        return false;
    }
    if (direct_) return true;
    if (!RenameOver(temp_, target_)) {
        *error = SystemReason("cannot name the image", path_);
        Discard();
        return false;
    }
    temp_.clear();
    return true;
}

void OutputFile::Discard() {
    if (stream_ && stream_ != stdout) std::fclose(stream_);
    stream_ = nullptr;
    if (!temp_.empty()) RemoveFile(temp_);
    temp_.clear();
}

}  // namespace ktscan_cli
