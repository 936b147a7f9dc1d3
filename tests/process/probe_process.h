// The section probe as a child process of a test: a pipe to its standard input and one from
// its standard output (section_probe.cpp lists its commands).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kt {

// One probe process with a pipe to its standard input and one from its standard output.
class Probe {
  public:
    Probe(const std::string& tag, const char* command) : Probe({SECTION_PROBE, tag, command}) {}
    // Any program: argv[0] is its path.
    explicit Probe(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Probe() {
        Finish();
        if (from_ >= 0) close(from_);
    }
    void Send(const std::string& line) {
        std::string l = line + "\n";
        if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return;
    }
    std::string Line() {
        std::string s;
        char c;
        while (read(from_, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    int Finish() {  // closes its input and waits for it
        if (to_ >= 0) close(to_);
        to_ = -1;
        if (pid_ <= 0) return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    pid_t Pid() const { return pid_; }
    void Kill() {
        kill(pid_, SIGKILL);
        Finish();
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

}  // namespace kt
