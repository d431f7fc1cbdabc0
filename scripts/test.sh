#!/usr/bin/env bash
# Sets up, builds and runs every test.  With --asan: a separate build with the
# address and undefined-behaviour sanitizers that runs the unit tests and the
# sync program's end-to-end suite (the real Ombrix and printsim built with them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
if [ "${1:-}" = "--asan" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKVT_SANITIZE=ON -DKVT_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$jobs"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs"
  ctest --test-dir build-asan -L e2e-sync --output-on-failure -j "$jobs"
else
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j "$jobs"
  ctest --test-dir build --output-on-failure -j "$jobs"
fi
