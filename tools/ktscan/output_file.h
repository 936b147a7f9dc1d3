// Where an image goes.
//
// A regular file (or a new name) appears under its name only when it is complete: the image is
// written to a temporary file beside it (unnamed where the system allows, else hidden) and
// renamed at the end, and on any failure or interruption the temporary file is removed, so no
// partial file is left.
//
// Standard output, a FIFO and a character device are written directly: they cannot be
// replaced (a FIFO's reader would wait forever, a device node would become a file), so a
// failure there leaves what was written and the tool says the image is incomplete.
//
// A symbolic link at the name is followed, as a shell redirection would: the link stays and
// its target gets the image by the rules above. A link that another user owns in a shared
// sticky directory (such as /tmp) is refused, so nobody can redirect someone else's scan.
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

    // `path` empty: standard output. False with the reason in `error`. Opening a FIFO waits
    // for its reader, and gives up with `error` empty when `interrupted` turns true.
    bool Open(const std::string& path, std::string* error, bool (*interrupted)() = nullptr);
    FILE* Stream() { return stream_; }
    // Closes the file and, for a regular file, gives it its name. False with the reason.
    bool Commit(std::string* error);
    // Drops the temporary file now (a direct destination keeps what it got).
    void Discard();
    // True when what was written cannot be taken back (standard output, FIFO, device).
    bool Direct() const { return direct_; }
    // How the destination is named in messages.
    std::string Label() const { return path_.empty() ? "standard output" : path_; }

  private:
    bool OpenDirect(const std::string& target, std::string* error, bool (*interrupted)());
    bool OpenBeside(const std::string& target, std::string* error);
    // Gives a file written unnamed its hidden name beside the target, before it is closed.
    bool NameFinishedFile(FILE* f, std::string* error);
    std::string path_;
    std::string target_;  // the name the image gets (the link's target for a link)
    std::string temp_;
    FILE* stream_ = nullptr;
    bool direct_ = false;
    bool unnamed_ = false;  // no name in the directory until NameFinishedFile
};

// The hidden temporary name beside `target` (a pattern for mkstemp), short enough for any
// file name the file system takes.
std::string TemporaryPattern(const std::string& target);

}  // namespace ktscan_cli
