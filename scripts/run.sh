#!/usr/bin/env bash
# Sets up, builds and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
# Until the agent has its actions: parse and write a 20 MB document with the
# foundation's JSON library and with POCO's.
build/bench/json_bench
