#!/usr/bin/env bash
# Runs each fuzz target of BUILD_DIR for SECONDS from its seed corpus (tests/fuzz/corpus/NAME,
# never written to: new inputs go to BUILD_DIR/fuzz-corpus/NAME), prints the executions of
# each and fails on the first finding (the input is kept in BUILD_DIR/fuzz-findings/).
# usage: run-fuzz.sh BUILD_DIR SECONDS TARGET...
set -euo pipefail
build=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/fuzz-findings"
status=0
for target in "$@"; do
    seeds="$root/tests/fuzz/corpus/${target#fuzz_}"
    work="$build/fuzz-corpus/${target#fuzz_}"
    mkdir -p "$work"
    max_len=4096
    case "$target" in
        fuzz_gamma_file) max_len=25000 ;;
        fuzz_png_reader) max_len=16384 ;;
        fuzz_cache_file) max_len=40000 ;;
    esac
    log="$build/fuzz-findings/$target.log"
    if "$build/bin/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-findings/$target-" "$work" "$seeds" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "fuzz: $target: ${runs:-?} executions in ${seconds} s, no finding"
    else
        echo "fuzz: $target: FINDING (see $log)"
        tail -n 30 "$log"
        status=1
    fi
done
exit $status
