// ktscan: the scanning command line, a host application of libktscan.so.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "interrupt.h"
#include "options.h"
#include "progress.h"
#include "scanner_list.h"
#include "session.h"
#ifndef _WIN32
#include "serve/serve_command.h"
#endif

// Picks the subcommand from the first word and returns its exit status. Each subcommand gets the
// arguments shifted by one, so its argv[0] is its own name, which getopt skips and the usage
// messages can quote.
int main(int argc, char** argv) {
    using namespace ktscan_cli;
    CommandSeconds();  // the start-up report counts from here
    // Must come before anything that may start a thread: new threads inherit the blocked signal
    // mask, and one started earlier could still be ended by a signal.
    InstallInterruptHandlers();
    if (argc < 2) {
        std::fputs(MainHelp().c_str(), stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(MainHelp().c_str(), stdout);
        return kExitOk;
    }
    if (command == "--version" || command == "-V") {
        std::printf("ktscan %s\n", KTSCAN_VERSION);
        return kExitOk;
    }
    // `scan -L` lists the scanners, as scanimage users type it.
    if (command == "scan")
        for (int i = 2; i < argc; ++i)
            if (std::strcmp(argv[i], "-L") == 0 || std::strcmp(argv[i], "--list-devices") == 0)
                return RunList(argc - 1, argv + 1);
    struct Entry {
        const char* name;
        int (*run)(int, char**);
    };
    // Both the dispatch and the list of valid commands in the error message walk this table, so a
    // new row is enough to add a command to them. The help text comes from MainHelp().
    static const Entry kCommands[] = {
        {"scan", RunScan},
        {"calibrate", RunCalibrate},
        {"status", RunStatus},
        {"buttons", RunButtons},
        {"selftest", RunSelfTest},
        {"test", RunTest},
        {"info", RunInfo},
        {"lamp", RunLamp},
        {"list", RunList},
        {"udev-rule", RunUdevRule},
#ifndef _WIN32
        {"serve", ktscan_serve::RunServe},
#endif
    };
    for (const Entry& e : kCommands)
        if (command == e.name) return e.run(argc - 1, argv + 1);
    std::string valid;
    for (const Entry& e : kCommands) valid += (valid.empty() ? "" : ", ") + std::string(e.name);
    std::fprintf(stderr, "ktscan: unknown command '%s'; valid commands: %s (see 'ktscan --help')\n",
                 command.c_str(), valid.c_str());
    return kExitUsage;
}
