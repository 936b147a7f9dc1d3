// The scans whose ReadScan the benchmark measures (bench_readscan) and the engine's wire test
// proves byte for byte against its model of the chip's stream (read_scan_test): one per chip
// mode and conversion, each about 3 MB of chip data. One list, so that what is measured is what
// is proven.
#pragma once

#include <cstdint>
#include <vector>

#include "engine_scan.h"

namespace kt::test {

struct MeasuredScan {
    const char* name;  // the benchmark's name of the mode
    PlanSpec spec;     // the whole measured image
    uint32_t pixels;   // host pixels per line
    bool bitsOut;      // one bit per pixel to the host
};

std::vector<MeasuredScan> MeasuredScans();

// Bytes of one host line of `scan`.
uint32_t HostBytesPerLine(const MeasuredScan& scan);
// `spec` with `lines` host lines, the scanned lines scaled alike (a short image for a test).
PlanSpec WithHostLines(PlanSpec spec, uint32_t lines);

}  // namespace kt::test
