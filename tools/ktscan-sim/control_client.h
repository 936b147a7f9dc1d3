// `ktscan-sim control PATH COMMAND...`: one command to a daemon's control socket, its answer
// printed.
#pragma once

namespace ktscan_sim {

// argv[1] is "control". Returns 0 when the daemon answered "ok", 1 when it answered "error",
// 2 on bad usage or when the socket cannot be reached.
int RunControl(int argc, char** argv);

}  // namespace ktscan_sim
