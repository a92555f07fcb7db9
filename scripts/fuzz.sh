#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for a bounded time
# (QEL_FUZZ_SECONDS, default 20). Fails when a target crashes, leaks or finds a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QEL_FUZZ_SECONDS:-20}
jobs=$(nproc)
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DQEL_FUZZ=ON -DQEL_SANITIZE=ON -DQEL_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_all
status=0
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  echo "fuzz: $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix=build-fuzz/"$name"- -print_final_stats=0 "$corpus" >build-fuzz/"$name".log 2>&1; then
    echo "fuzz: $name FAILED (log: build-fuzz/$name.log)"
    tail -n 40 build-fuzz/"$name".log
    status=1
  fi
done
exit $status
