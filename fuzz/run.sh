#!/bin/sh
# Runs every libFuzzer target built in BUILD_DIR for SECONDS each, starting from the checked-in
# corpus, and fails on any finding (crash, broken property, sanitizer report, leak, hang).
# New inputs go to BUILD_DIR/fuzz/corpus/<target>, reproducers to BUILD_DIR/fuzz/artifacts/.
# Usage: fuzz/run.sh BUILD_DIR SECONDS
set -eu
build=$1
seconds=$2
seeds=$(dirname "$0")/corpus
# Past the largest datagram the worker hands on, so oversized inputs are covered too.
max_len=8192
status=0
found=0
for fuzzer in "$build"/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    found=$((found + 1))
    target=${fuzzer##*/fuzz_}
    work=$build/fuzz/corpus/$target
    artifacts=$build/fuzz/artifacts
    log=$build/fuzz/$target.log
    mkdir -p "$work" "$artifacts"
    if "$fuzzer" -max_total_time="$seconds" -max_len=$max_len -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$target-" "$work" "$seeds/$target" >"$log" 2>&1; then
        verdict=ok
    else
        verdict=FAILED
        status=1
        tail -n 60 "$log"
    fi
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
    echo "fuzz $target: $verdict, ${executions:-?} executions in ${seconds} s, $coverage," \
        "corpus $(ls "$work" | wc -l) inputs (log: $log)"
done
if [ "$found" -eq 0 ]; then
    echo "no fuzz targets in $build/fuzz" >&2
    exit 1
fi
exit $status
