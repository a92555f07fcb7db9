#!/usr/bin/env bash
# Builds the benchmarks and runs them once, by hand (ctest never runs them): each compares
# qelhost with a named tool as whole processes (bench/process_bench.h). A few minutes in all.
#   scripts/bench.sh [BENCH_NAME...]     default: every benchmark program
# QEL_BENCH_RUNS (runs of each side, default 7) and QEL_BENCH_FILE_MIB (default 64; 256 for
# publish_deflate_bench) apply. The anchors are Debian's zip, unzip, pigz, sqlite3 and curl
# (scripts/install-deps.sh). Ends with each performance goal's ratio and spread and a Markdown
# table of every comparison (scripts/bench_report.py over the JSON results).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QEL_BENCH_BUILD:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  names=(startup_bench many_entries_bench publish_file_bench publish_deflate_bench retrieve_file_bench cli_csv_bench
         csv_dataset_bench publish_dataset_bench retrieve_dataset_bench name_value_bench queue_bench
         dav_publish_speed_bench)
fi
results="$build/bench-results"
rm -rf "$results"
mkdir -p "$results"
for name in "${names[@]}"; do
  echo "== $name"
  "$build/bench/$name" --benchmark_counters_tabular=true \
    --benchmark_out="$results/$name.json" --benchmark_out_format=json
done
# The performance goals with their spread, and the table the README's Performance section shows.
scripts/bench_report.py "$results"
