#!/usr/bin/env bash
# Sets up, builds and runs every test.  With --asan: a separate build with the
# address and undefined-behaviour sanitizers that runs the unit tests and the
# end-to-end suites of both programs (the real binaries built with them).
# JOBS=N builds and tests with N jobs (all cores without).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}
if [ "${1:-}" = "--asan" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKVT_SANITIZE=ON -DKVT_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$jobs"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs"
  ctest --test-dir build-asan -L e2e-sync --output-on-failure -j "$jobs"
  # The key-making tests meet a leak inside POCO that only a full unwind can
  # attribute, so they run apart with the slower unwinder.
  ctest --test-dir build-asan -L '^e2e$' -LE slow -E '^KadrillCrypto\.' --output-on-failure -j "$jobs"
  ASAN_OPTIONS=$ASAN_OPTIONS:fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp \
    ctest --test-dir build-asan -R '^KadrillCrypto\.' --output-on-failure -j "$jobs"
else
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j "$jobs"
  ctest --test-dir build --output-on-failure -j "$jobs"
fi
