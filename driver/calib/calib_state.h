// Per-process state of the calibration code: the green level of the last light calibration and
// the path of the calibration cache file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kt {

constexpr size_t kCacheFilePathSize = 260;

struct CalibrationProcess {
    // Green channel level of the last successful colour or power-up exposure calibration; the
    // strip search derives its brightness threshold from it. 0 until the first one.
    uint8_t GreenLevel;
    // Temporary directory + cache file name, zero-terminated; empty until InitializeScanner
    // succeeded in this process.
    char CacheFilePath[kCacheFilePathSize];
};

}  // namespace kt
