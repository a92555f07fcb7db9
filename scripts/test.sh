#!/usr/bin/env bash
# Installs what is needed, builds once with clang and the address and undefined-behaviour
# sanitizers and runs every test on that build; then the few checks that only the optimised
# build without sanitizers can make; then a short fuzz run per target, on the targets the
# sanitizer build made.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# One build serves the tests and the fuzz targets: the libraries carry the fuzzers' edge counters
# (which cost the tests little), so the project compiles twice in CI and not three times. Hooks
# on every comparison as well made the suite's processes take about 40% more processor time;
# a short run finds its crashes without them, and scripts/fuzz.sh's own build keeps them.
# -O1: the suite runs several times faster under the sanitizers than at -O0, and the reports
# still point at the right lines (-g1: line tables are all a report needs, and they build
# faster than full debugging information). Assertions stay on. The tests' own code is built
# at -O0 (tests/CMakeLists.txt): it is most of the compiling and little of the running.
# Unity builds: each target's sources are compiled in batches of 16 files to one compiler run, so
# the standard library, gtest and the project's headers are parsed once a batch instead of once
# a file (the sanitizer build took about 40% less processor time); Ninja schedules the steps.
# Both are for CI only: the dev and demo builds compile file by file, which also proves that
# every file includes what it uses.
cmake_ci=(-G Ninja -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)
# lld links the sanitizer build's test programs, fuzz targets and modules (about 75 links) in
# less processor time than GNU ld (one link: 1.1 s against 1.7-2 s). The layer keeps GNU ld for
# options lld lacks (host/CMakeLists.txt), and so does the optimised build: it orders the
# layer's start-up code with a GNU ld script and packs relocations, which lld 14 cannot.
lld=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
cmake -S . -B build-san "${cmake_ci[@]}" "${lld[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQEL_SANITIZE=ON -DQEL_FUZZ=ON -DQEL_FUZZ_COMPARISONS=OFF -DQEL_BENCH=OFF >/dev/null
cmake --build build-san -j"$jobs"
# Tests run three to a core: most of them wait, on a server starting (every program that uses
# Apache and lighttpd starts both for each test, as ctest runs each test in a process of its
# own), on a peer or on a timeout, so one to a core left the processors idle most of the run.
# A test waits on the event it needs, not on a clock, so a starved run still passes.
test_jobs=$((jobs * 3))
# The leak checker's guess at the bounds of a dlopen'd module's thread-local block reads a
# made-up header when the block happens to start 16 bytes into a page, and its tracer then
# dies (so the run fails for the layout, not for a leak). Those blocks are left unscanned.
(cd build-san && ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 ctest --output-on-failure -j"$test_jobs" --timeout 900)
# The optimised build links the C++ runtime into every module and orders the layer's start-up
# code; what only it can show is checked on it alone: the modules' exports and imports, memory
# flat over sessions and within its bounds (the sanitizers' allocator hides both), runs under
# valgrind, the start-up order current. Only the layer, the modules, qelhost and three test
# programs are built, without debugging information (-g changes no code). Its few tests are
# mostly busy (valgrind, memory over many sessions): one to a core.
opt_flags="-O2 -DNDEBUG"
cmake -S . -B build-opt "${cmake_ci[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt_flags" \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt_flags" -DQEL_BENCH=OFF >/dev/null
cmake --build build-opt -j"$jobs" --target test_frame test_core test_qelhost_servers
(cd build-opt && ctest --output-on-failure -j"$jobs" --timeout 600 \
   -R '^(ModuleFrameTest|ModuleSymbols|ModuleMapping|HostTasks|StartupOrder|FileFaults)\.|^QelhostServers\.valgrind$|^QelhostHostile\.(bounds|huge|xml|whole)$|^QelhostRetrieve\.(nested|maxl|bomb|texts)$')
# Fuzzing in CI is a short smoke run per target; longer runs: QEL_FUZZ_SECONDS=600 scripts/fuzz.sh.
QEL_FUZZ_BUILD=build-san QEL_FUZZ_SECONDS=${QEL_FUZZ_SECONDS:-3} bash scripts/fuzz.sh
