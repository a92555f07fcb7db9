#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: a sample package published and retrieved.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
if [ -x scripts/roundtrip.sh ]; then
  bash scripts/roundtrip.sh
else
  ./build/host/qelhost modules
fi
