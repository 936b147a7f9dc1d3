// ktscan-sim: the virtual KT-30872P as a daemon on a Unix socket.
#include <cstdio>

#include "daemon.h"

int main(int argc, char** argv) {
    ktscan_sim::Options options;
    std::string error;
    if (!ktscan_sim::ParseOptions(argc, argv, &options, &error)) {
        if (!error.empty()) fprintf(stderr, "ktscan-sim: %s\n", error.c_str());
        fprintf(stderr,
                "usage: ktscan-sim --socket PATH [--document FILE] [--seed N] [--speed X] "
                "[--control PATH] [--trace FILE]\n"
                "  --trace FILE  keep the last transactions and write them to FILE at exit\n");
        return error.empty() ? 0 : 2;
    }
    return ktscan_sim::RunDaemon(options);
}
