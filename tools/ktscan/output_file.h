// Where an image goes: standard output, or a file that appears under its name only when it is
// complete. The image is written to a temporary file beside it and renamed at the end; on any
// failure or interruption the temporary file is removed, so no partial file is left.
#pragma once

#include <cstdio>
#include <string>

namespace ktscan_cli {

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // `path` empty: standard output. False with the reason in `error`.
    bool Open(const std::string& path, std::string* error);
    FILE* Stream() { return stream_; }
    // Closes the file and gives it its name. False with the reason in `error`.
    bool Commit(std::string* error);
    // Drops the temporary file now.
    void Discard();

  private:
    std::string path_;
    std::string temp_;
    FILE* stream_ = nullptr;
};

}  // namespace ktscan_cli
