// Judging a scan read back from its file against the virtual scanner's ground truth.
#pragma once

#include "run_tool.h"
#include "sim/document.h"

namespace cli_test {

enum class Mode { Color, Gray, Lineart };

// An area in 1/600 inch.
struct Area {
    int left, top, width, height;
};

// What the scan ran on, and so how exactly it must sit on the truth.
//  - Virtual: the tool on the driver's virtual clock (ktscan_virtual_clock) with its embedded
//    scanner: every step comes at its virtual time, so the image lies exactly on the truth.
//  - Real: the tool and a scanner on real time. The page starts where the carriage was parked
//    before the scan, and the park is a host-timed stop (off the home sensor, 50 ms after the
//    move began), later on a busy machine: the image may lie some motor steps lower or higher.
//    Where it lies is not judged there (Virtual proves it); the tone is judged at the best
//    offset in 600-dpi rows within kRealTimeReachLines output lines, and one pixel across.
enum class Clock { Virtual, Real };
constexpr int kRealTimeReachLines = 4;

// The tone at which line art turns white: the driver's threshold table for the default level
// 128 switches at 141 on the 8-bit scale (level x 113 / 127 + 28).
constexpr int kLineartLevel = 141;

// Checks `pic` against the truth of `area` at `dpi`: PSNR at least `min_psnr` 4 pixels in from
// the edges; line art agrees on 98 % of the pixels (white at kLineartLevel and above). On the
// virtual clock the best of the shifts within two pixels each way must be none. `given_truth`
// (virtual clock only) replaces the test chart's truth.
void ExpectMatchesTruth(const Picture& pic, Mode mode, Area area, int dpi, Clock clock,
                        double min_psnr = 30.0, const ktsim::Image* given_truth = nullptr);

// The truth at 400 dpi from the truth at 600 (`across`, `down`: the axes that are 400 dpi):
// each pixel the mean of the 600-dpi pixels it covers, weighted by the share of each it covers
// (1.5 x 1.5 of them), in floating point.
ktsim::Image AreaAverageTo400(const ktsim::Image& full, bool across, bool down);

}  // namespace cli_test
