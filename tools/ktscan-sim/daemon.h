// The daemon's main loop: one driver connection at a time on the device socket, any number of
// control clients sending one-line commands, until SIGTERM or SIGINT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ktscan_sim {

struct Options {
    std::string socket_path;
    std::string control_path;  // empty: no control socket
    std::string document;      // empty: the test chart
    uint64_t seed = 1;
    double speed = 1.0;
    std::string trace_file;  // empty: no trace; else the last transactions, written at exit
};

// Transactions the daemon keeps for --trace.
constexpr size_t kTraceRing = 100000;

// Parses the command line; false with `error` set on bad input.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error);
// Runs until a termination signal; returns the process exit code.
int RunDaemon(const Options& o);

}  // namespace ktscan_sim
