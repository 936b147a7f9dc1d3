// Test environment of the driver: every test process gets a shared section of its own (so
// parallel runs never share one by accident) and attaches to it like a loaded module would.
#pragma once

#include <string>

namespace kt::test {

// The section tag of this test process (processes started with it share the section).
const std::string& SectionTag();

// Puts the module-wide state back to a fresh process's: shared section zeroed as for a first
// attach, per-process state cleared, device closed, real clock, no allocation failures.
void ResetDriverState();

// Registers the gtest environment that attaches and cleans up (called by the test main).
void InstallDriverEnvironment();

// A unique path for a socket or file in the temporary directory.
std::string TempPath(const std::string& stem);

}  // namespace kt::test
