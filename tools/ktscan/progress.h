// Progress of a scan on standard error: a bar redrawn per line on a terminal, whole
// percentages on their own lines otherwise (for logs and pipes).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace ktscan_cli {

class Progress {
  public:
    // `enabled` false: prints nothing. `terminal`: draw a bar; otherwise percentages.
    Progress(bool enabled, bool terminal, FILE* out = stderr);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Start(const std::string& label, uint32_t total);
    void Update(uint32_t done);
    // Ends the bar's line (done or abandoned).
    void End();

  private:
    bool enabled_;
    bool terminal_;
    FILE* out_;
    std::string label_;
    uint32_t total_ = 0;
    int last_shown_ = -1;
    bool open_ = false;
};

// Whether `f` is a terminal.
bool IsTerminal(FILE* f);

}  // namespace ktscan_cli
