// The subcommands; each takes its own argv (argv[0] is the subcommand's name) and returns the
// exit status.
#pragma once

namespace ktscan_cli {

int RunScan(int argc, char** argv);
int RunCalibrate(int argc, char** argv);
int RunStatus(int argc, char** argv);
int RunButtons(int argc, char** argv);
int RunInfo(int argc, char** argv);
int RunLamp(int argc, char** argv);
int RunSelfTest(int argc, char** argv);
int RunTest(int argc, char** argv);
int RunUdevRule(int argc, char** argv);

}  // namespace ktscan_cli
