// The virtual scanner as a host finds it after starting up: the test chart on the glass,
// InitializeScanner done, and the calibration cache in a file of the test's own (removed
// afterwards), with no shading tables left from an earlier test.
#pragma once

#include <string>

#include "virtual_scanner.h"

namespace kt::test {

class InitializedScannerTest : public VirtualScannerTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Points the driver's cache file at `path`.
    void UseCachePath(const std::string& path);

    std::string path_;  // this test's cache file
};

}  // namespace kt::test
