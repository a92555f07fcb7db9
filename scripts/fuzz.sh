#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (QEL_FUZZ_SECONDS,
# default 20). Fails when a target crashes, leaks or finds a fault. The build folder is
# QEL_FUZZ_BUILD (default build-fuzz); one already configured is used as it is, so CI runs the
# targets its sanitizer build made (scripts/test.sh). Everything a run writes (logs, corpora,
# crash inputs) stays under the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QEL_FUZZ_SECONDS:-20}
jobs=$(nproc)
out=${QEL_FUZZ_BUILD:-build-fuzz}
if [ ! -f "$out/CMakeCache.txt" ]; then
  # Line tables only (-g1): a finding's stack still names its lines, and the targets build faster.
  cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DQEL_FUZZ=ON -DQEL_SANITIZE=ON -DQEL_BENCH=OFF >/dev/null
fi
cmake --build "$out" -j"$jobs" --target fuzz_all
mkdir -p "$out/logs" "$out/artifacts"
root=$(cd "$out" && pwd)
# fuzz_one TARGET: one run; its log, and a .failed mark beside it when the run failed.
fuzz_one() {
  local name corpus log
  name=$(basename "$1")
  corpus=$root/corpus/$name
  log=$root/logs/$name.log
  mkdir -p "$corpus"
  rm -f "$log.failed"
  # Run from the logs folder: anything libFuzzer writes beside itself lands there too.
  (cd "$root/logs" && ASAN_OPTIONS=detect_leaks=1 "$1" -max_total_time="$seconds" -timeout=10 \
     -rss_limit_mb=2048 -artifact_prefix="$root/artifacts/$name-" -print_final_stats=0 "$corpus" >"$log" 2>&1) ||
    touch "$log.failed"
}
# One run per core at a time: each target still gets its whole time.
targets=()
for target in "$root"/fuzz/fuzz_*; do
  [ -x "$target" ] && targets+=("$target")
done
for target in "${targets[@]}"; do
  while (($(jobs -pr | wc -l) >= jobs)); do wait -n || true; done
  echo "fuzz: $(basename "$target") for ${seconds}s"
  fuzz_one "$target" &
done
wait
status=0
for target in "${targets[@]}"; do
  log=$root/logs/$(basename "$target").log
  if [ -e "$log.failed" ]; then
    echo "fuzz: $(basename "$target") FAILED (log: $log)"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
