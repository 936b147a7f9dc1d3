/*
 * Turns the daemon's command line into an Options value and an Action, and builds the usage text.
 * ParseOptions walks the arguments once from left to right and writes each value straight into the
 * caller's Options. An error stops the walk with a message, so the Options may then be half
 * filled, and only a result of Action::Serve means the whole line was accepted. Nothing is printed
 * here: main writes the message or the help text. The parsing is shared by both platforms, while
 * HelpText speaks of named pipes on Windows and of sockets elsewhere.
 */
#include <cerrno>
#include <cstdlib>

#include "daemon.h"
#include "sim/control_commands.h"

namespace ktscan_sim {

// Options that are not given keep what the caller put in `o`, and a repeated option overwrites the
// earlier value. The first help or error decides: `--help --bogus` yields Help, `--bogus --help`
// yields Error.
Action ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the value whatever it looks like, so `--trace --seed` names a
        // trace file "--seed". It advances the loop's own `i`, captured by reference, so the loop
        // does not read the value as an option afterwards.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--socket") {
            if (!value(&o->socket_path)) return Action::Error;
            // An empty path stands for "not given" in the check after the loop, so an explicit
            // empty value is refused here rather than taken for a missing option.
            if (o->socket_path.empty()) {
                *error = "--socket: the path is empty";
                return Action::Error;
            }
        } else if (arg == "--control") {
            if (!value(&o->control_path)) return Action::Error;
            if (o->control_path.empty()) {
                *error = "--control: the path is empty";
                return Action::Error;
            }
        } else if (arg == "--document") {
            // Only the name is stored; a file that is missing or unreadable is not noticed during
            // parsing.
            if (!value(&o->document)) return Action::Error;
        } else if (arg == "--seed") {
            if (!value(&v)) return Action::Error;
            // strtoull sets errno on overflow but does not clear it on success, so a value left by
            // an earlier call would make a good seed look bad.
            errno = 0;
            char* end = nullptr;
            // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, "010" gives 8.
            unsigned long long s = strtoull(v.c_str(), &end, 0);
            // Refuses, in this order, a number out of range, text without digits (the empty string
            // included), trailing characters as in "12x", and a leading minus, which strtoull
            // would accept and wrap: "-1" would become the largest seed.
            if (errno || end == v.c_str() || *end || v[0] == '-') {
                *error = "bad seed '" + v + "'";
                return Action::Error;
            }
            o->seed = s;
        } else if (arg == "--trace") {
            if (!value(&o->trace_file)) return Action::Error;
        } else if (arg == "--help" || arg == "-h") {
            return Action::Help;
        } else {
            *error = "unknown argument '" + arg + "'";
            return Action::Error;
        }
    }
    // The paths are compared as text. Both are empty when neither option is given, which is a
    // valid command line, hence the first condition.
    if (!o->socket_path.empty() && o->socket_path == o->control_path) {
        *error = "--socket and --control must differ";
        return Action::Error;
    }
    return Action::Serve;
}

#ifdef _WIN32
std::string HelpText() {
    return "usage: ktscan-sim --socket NAME [--control NAME] [--document FILE] [--seed N]\n"
           "                  [--trace FILE]\n"
           "\n"
           "The virtual KT-30872P scanner as a daemon: the driver opens the named pipe\n"
           "\\\\.\\pipe\\NAME as its device (ktscan -d \\\\.\\pipe\\NAME). Every connection is\n"
           "served at once, as a device opened by several processes (a button watcher beside\n"
           "a scan). The scanner runs on real time; Ctrl-C, Ctrl-Break or closing the console\n"
           "stops it.\n"
           "\n"
           "  --socket NAME     the device pipe (message mode, this machine only); a NAME\n"
           "                    without the \\\\.\\pipe\\ prefix gets it. Required: named pipes\n"
           "                    have no default place to look in.\n"
           "  --control NAME    the control pipe (byte mode): one command per line, one answer\n"
           "                    per command (\"ok ...\" or \"error: ...\")\n"
           "  --document FILE   the page on the glass: PNG or binary PNM (P5/P6) at 600 dpi, at\n"
           "                    most twice the glass each way; default the built-in test chart\n"
           "  --seed N          the sensor's fixed pattern and noise (default 1)\n"
           "  --trace FILE      keep the last transactions and write them to FILE at exit\n"
           "  -h, --help        this text\n"
           "\n"
           "Control " +
           ktsim::ControlHelp() +
           "\n"
           "\n"
           "A transaction is one message from the driver (a register write or a read request),\n"
           "counted from 0 since the daemon started (`transactions` prints the next index).\n";
}
#else
// The adjacent literals join into one before the + operators run; ControlHelp() supplies the
// command list between the two blocks, so a new control command needs no edit here.
std::string HelpText() {
    return "usage: ktscan-sim [--socket PATH] [--control PATH] [--document FILE] [--seed N]\n"
           "                  [--trace FILE]\n"
           "       ktscan-sim control PATH COMMAND...\n"
           "\n"
           "The virtual KT-30872P scanner as a daemon: the driver opens PATH as its device\n"
           "(ktscan -d PATH). Every connection is served at once, as a device file opened by\n"
           "several processes (a button watcher beside a scan). The scanner runs on real time.\n"
           "\n"
           "  --socket PATH     the device socket (SOCK_SEQPACKET, mode 0600). Without it the\n"
           "                    daemon takes the first free default socket:\n"
           "                      $XDG_RUNTIME_DIR/ktscan/sim-N.sock, control sim-N.ctl beside "
           "it,\n"
           "                    N = 1, 2, ... the first whose socket does not answer; without\n"
           "                    XDG_RUNTIME_DIR the directory is /tmp/ktscan-UID/. The directory\n"
           "                    is created 0700 and must belong to you. `ktscan list` finds the\n"
           "                    *.sock sockets there.\n"
           "  --control PATH    the control socket (SOCK_STREAM, mode 0600): one command per "
           "line,\n"
           "                    one answer per command (\"ok ...\" or \"error: ...\")\n"
           "  --document FILE   the page on the glass: PNG or binary PNM (P5/P6) at 600 dpi, at\n"
           "                    most twice the glass each way; default the built-in test chart\n"
           "  --seed N          the sensor's fixed pattern and noise (default 1)\n"
           "  --trace FILE      keep the last transactions and write them to FILE at exit\n"
           "  -h, --help        this text\n"
           "\n"
           "control PATH COMMAND...  sends COMMAND to the control socket PATH and prints the\n"
           "                    answer; exit 0 for \"ok\", 1 for \"error\", 2 if it cannot "
           "connect.\n"
           "\n"
           "Control " +
           ktsim::ControlHelp() +
           "\n"
           "\n"
           "A transaction is one message from the driver (a register write or a read request),\n"
           "counted from 0 since the daemon started (`transactions` prints the next index).\n";
}
#endif

}  // namespace ktscan_sim
