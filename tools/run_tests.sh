#!/usr/bin/env bash
# Checks the layering, then builds and runs every test twice: an optimised
# build and an ASan + UBSan build, both with warnings as errors. Last, the
# libFuzzer harnesses are built with clang and each runs for a minute on a
# copy of its seed corpus; a crash fails the script.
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

# fuzz NAME...: each harness for a bounded time on a copy of its seeds.
fuzz() {
  local dir=build-fuzz
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTSFX_FUZZ=ON -DTSFX_BUILD_TESTS=OFF -DTSFX_BUILD_BENCHMARKS=OFF >/dev/null
  ninja -C "$dir" -j "$jobs"
  local name work
  for name in "$@"; do
    work="$dir/fuzz-run/$name"
    rm -rf "$work" && mkdir -p "$work/corpus"
    cp fuzz/corpus/"$name"/* "$work/corpus/"
    echo "fuzzing $name"
    (cd "$work" && "../../fuzz/${name}_fuzzer" -max_total_time=60 -timeout=10 \
      -rss_limit_mb=2048 -max_len=131072 -print_final_stats=1 corpus </dev/null >log 2>&1) || {
      tail -n 60 "$work/log"; echo "fuzzing $name: failed (see $work)"; return 1; }
    grep -E "^#[0-9]+[[:space:]]+DONE" "$work/log" || true
  done
}

fuzz open_database journal_rollback names key_decoder
