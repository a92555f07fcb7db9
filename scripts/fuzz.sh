#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for a bounded time
# (QEL_FUZZ_SECONDS, default 20). Fails when a target crashes, leaks or finds a fault.
# Everything a run writes (logs, corpora, crash inputs) stays under build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QEL_FUZZ_SECONDS:-20}
jobs=$(nproc)
out=build-fuzz
# Line tables only (-g1): a finding's stack still names its lines, and the targets build faster.
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DQEL_FUZZ=ON -DQEL_SANITIZE=ON -DQEL_BENCH=OFF >/dev/null
cmake --build "$out" -j"$jobs" --target fuzz_all
mkdir -p "$out/logs" "$out/artifacts"
status=0
root=$(pwd)/$out
for target in "$root"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$root/corpus/$name
  log=$root/logs/$name.log
  mkdir -p "$corpus"
  echo "fuzz: $name for ${seconds}s"
  # Run from the logs folder: anything libFuzzer writes beside itself lands there too.
  if ! (cd "$root/logs" && ASAN_OPTIONS=detect_leaks=1 "$target" -max_total_time="$seconds" -timeout=10 \
          -rss_limit_mb=2048 -artifact_prefix="$root/artifacts/$name-" -print_final_stats=0 "$corpus" >"$log" 2>&1); then
    echo "fuzz: $name FAILED (log: $log)"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
