// ktscan-sim: the virtual KT-30872P as a daemon on a Unix socket, and a client for its control
// socket.
#include <cstdio>
#include <cstring>

#include "control_client.h"
#include "daemon.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "control") == 0)
        return ktscan_sim::RunControl(argc, argv);
    ktscan_sim::Options options;
    std::string error;
    switch (ktscan_sim::ParseOptions(argc, argv, &options, &error)) {
        case ktscan_sim::Action::Help:
            fputs(ktscan_sim::HelpText().c_str(), stdout);
            return 0;
        case ktscan_sim::Action::Error:
            fprintf(stderr, "ktscan-sim: %s\n(ktscan-sim --help lists the options)\n",
                    error.c_str());
            return 2;
        case ktscan_sim::Action::Serve:
            break;
    }
    return ktscan_sim::RunDaemon(options);
}
