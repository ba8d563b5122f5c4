#!/usr/bin/env bash
# Checks the layering, then builds and runs every test twice: an optimised
# build and an ASan + UBSan build, both with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install_deps.sh
python3 tools/check_layers.py
jobs=$(nproc)

run() {  # run NAME CMAKE-ARGS...
  local dir="build-$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 </dev/null)
}

run release -DCMAKE_BUILD_TYPE=Release
run asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSFX_SANITIZE=ON -DTSFX_BUILD_BENCHMARKS=OFF
