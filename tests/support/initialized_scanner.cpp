/*
 * Fixture that brings the simulated scanner through InitializeScanner and gives each test its own
 * shading cache file, removed afterwards.
 */
#include "initialized_scanner.h"

#include <unistd.h>

#include <cstdio>

#include "driver_env.h"
#include "ktscan/ktscan.h"
#include "shading/shading_state.h"
#include "state/shared_state.h"

namespace kt::test {

void InitializedScannerTest::SetUp() {
    VirtualScannerTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the steps below would still run.
    if (HasFatalFailure()) return;
    ResetShadingState();
    Sim().LoadTestChart();
    ASSERT_EQ(InitializeScanner(), 1) << Process().LastError.load();
    path_ = TempPath("R415VA.shd");
    UseCachePath(path_);
}

void InitializedScannerTest::TearDown() {
    unlink(path_.c_str());
    ResetShadingState();
    VirtualScannerTest::TearDown();
}

void InitializedScannerTest::UseCachePath(const std::string& path) {
    std::snprintf(Shading().CacheFilePath, sizeof Shading().CacheFilePath, "%s", path.c_str());
}

}  // namespace kt::test
