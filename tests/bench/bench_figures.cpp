/*
 * Judges a measured value against its target, prints the verdict, and repeats the fields in a file
 * when the environment names one.
 */
#include "bench_figures.h"

#include <cstdio>
#include <cstdlib>

namespace kt::bench {

void RecordFigure(const std::string& name, double value, const std::string& unit, Bound bound,
                  double target) {
    // The target itself passes, so 0 holds against AtMost 0 is ok; a NaN is MISSED.
    const bool ok = bound == Bound::AtMost ? value <= target : value >= target;
    std::printf("figure: %s = %.4g %s (target %s %.4g): %s\n", name.c_str(), value, unit.c_str(),
                bound == Bound::AtMost ? "<=" : ">=", target, ok ? "ok" : "MISSED");
    const char* path = std::getenv("KTSCAN_BENCH_FIGURES");
    if (!path || !*path) return;
    // Append mode keeps the figures recorded by earlier calls.
    FILE* f = std::fopen(path, "a");
    if (!f) return;
    std::fprintf(f, "%s\t%.4g\t%s\t%s\t%.4g\t%s\n", name.c_str(), value, unit.c_str(),
                 bound == Bound::AtMost ? "<=" : ">=", target, ok ? "ok" : "MISSED");
    std::fclose(f);
}

}  // namespace kt::bench
