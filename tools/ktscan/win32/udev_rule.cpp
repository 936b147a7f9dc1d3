// `ktscan udev-rule` has no meaning on Windows: udev is Linux's device manager.
#include <cstdio>

#include "commands.h"
#include "session.h"

namespace ktscan_cli {

int RunUdevRule(int, char**) {
    std::fprintf(stderr,
                 "ktscan udev-rule: udev rules are for Linux; on Windows the scanner's "
                 "still-image driver gives access (see 'ktscan list')\n");
    return kExitUsage;
}

}  // namespace ktscan_cli
