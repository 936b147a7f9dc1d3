// The daemon's main loop: every driver connection on the device socket served at once (as a
// device file opened by several processes), any number of control clients sending one-line
// commands, until SIGTERM or SIGINT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ktscan_sim {

struct Options {
    std::string socket_path;  // empty: the first free default socket (see DefaultSocketHelp)
    std::string
        control_path;      // empty: no control socket, or the default one beside a default socket
    std::string document;  // empty: the test chart
    uint64_t seed = 1;
    std::string trace_file;  // empty: no trace; else the last transactions, written at exit
};

// Transactions the daemon keeps for --trace.
constexpr size_t kTraceRing = 100000;

// What ParseOptions found to do.
enum class Action { Serve, Help, Error };

// Parses the daemon's command line.
Action ParseOptions(int argc, char** argv, Options* o, std::string* error);
// The text of --help.
std::string HelpText();
// Runs until a termination signal; returns the process exit code.
int RunDaemon(const Options& o);

}  // namespace ktscan_sim
