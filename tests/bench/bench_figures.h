// The figures a benchmark measures against its targets. When KTSCAN_BENCH_FIGURES names a
// file, each figure is appended to it as one tab-separated line (name, value, unit, target,
// "max" or "min", "ok" or "MISSED"), and `make bench` prints them all in one table at the end.
#pragma once

#include <string>

namespace kt::bench {

enum class Bound { AtMost, AtLeast };

void RecordFigure(const std::string& name, double value, const std::string& unit, Bound bound,
                  double target);

}  // namespace kt::bench
