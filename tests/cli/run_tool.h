// Running the built command-line tools as a user would, and reading back what they wrote.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "picture.h"

namespace cli_test {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output (unless sent to a file)
    std::string err;  // standard error
};

struct RunOptions {
    std::string tmpdir;       // TMPDIR of the tool
    std::string stdout_file;  // standard output goes here when not empty
    std::string cwd;          // working directory when not empty
    bool stdin_pipe = false;  // Child: standard input is a pipe the test writes (WriteInput)
};

// Runs `program` with `args` to the end.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options);

// A running child whose standard error is read as it comes.
class Child {
  public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const RunOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Reads standard error until `text` appears or `seconds` pass; true when it appeared.
    bool WaitForText(const std::string& text, double seconds);
    void Signal(int sig);
    // Writes to the child's standard input (RunOptions::stdin_pipe).
    void WriteInput(const std::string& text);
    // Waits for the end (at most `seconds`, then kills) and returns the result.
    RunResult Wait(double seconds);
    pid_t Pid() const { return pid_; }
    // What the child wrote to standard error so far (as read by WaitForText).
    const std::string& ErrSoFar() const { return result_.err; }

  private:
    void Drain(int timeout_ms);
    pid_t pid_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    RunResult result_;
};

// A fresh empty directory under the test's temporary directory.
std::string MakeTempDir(const std::string& name);
// Names of the entries of `dir` (without . and ..), sorted.
std::vector<std::string> ListDir(const std::string& dir);

Picture ReadPng(const std::string& path);
Picture ReadTiff(const std::string& path);

}  // namespace cli_test
