#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: a sample package published and retrieved.
# The package manager's and the compiler's output go to logs under build/logs; the main job's
# output is what shows.
set -euo pipefail
cd "$(dirname "$0")/.."
logs=build/logs
mkdir -p "$logs"
step() {   # step NAME LOG COMMAND...
  local name=$1 log=$2
  shift 2
  echo "== $name (output in $log)"
  if ! "$@" >"$log" 2>&1; then
    echo "== $name failed; the end of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}
step "installing packages" "$logs/install.log" bash scripts/install-deps.sh
step "configuring" "$logs/configure.log" cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "building" "$logs/build.log" cmake --build build -j"$(nproc)"
echo
if [ -x scripts/roundtrip.sh ]; then
  bash scripts/roundtrip.sh
else
  ./build/host/qelhost modules
fi
