#!/usr/bin/env bash
# Checks the layering, then builds and runs every test twice: an optimised
# build and an ASan + UBSan build, both with warnings as errors. Then checks
# what is installed: cmake --install into a scratch root, and the Debian
# package built by cpack, unpacked into another. Last, the libFuzzer harnesses
# are built with clang and each runs for a minute (all at once) on a copy of
# its seed corpus; a crash fails the script.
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

# The installed files, in a scratch root: both programs run, both man pages.
check_root() {  # check_root ROOT PREFIX
  local root="$1" prefix="$2"
  for f in bin/tsfx bin/tsfx-check share/man/man1/tsfx.1 share/man/man1/tsfx-check.1; do
    [ -e "$root$prefix/$f" ] || { echo "missing from $root: $prefix/$f"; exit 1; }
  done
  "$root$prefix/bin/tsfx" --version >/dev/null
  "$root$prefix/bin/tsfx-check" --version >/dev/null
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
DESTDIR="$scratch/install" cmake --install build-release --prefix /usr/local >/dev/null
check_root "$scratch/install" /usr/local
rm -f build-release/tsfx_*.deb
(cd build-release && cpack -G DEB >/dev/null)
deb=$(ls build-release/tsfx_*.deb)
dpkg-deb --info "$deb" >/dev/null
dpkg -x "$deb" "$scratch/deb"
check_root "$scratch/deb" /usr
files=$(dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v '/$' | sort | tr '\n' ' ')
[ "$files" = "./usr/bin/tsfx ./usr/bin/tsfx-check ./usr/share/man/man1/tsfx-check.1 ./usr/share/man/man1/tsfx.1 " ] ||
  { echo "unexpected contents of $deb: $files"; exit 1; }
echo "package: $deb installs tsfx, tsfx-check and their man pages"

# fuzz NAME...: every harness at once, each for a bounded time on a copy of
# its seeds; any crash fails the step.
fuzz() {
  local dir=build-fuzz
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTSFX_FUZZ=ON -DTSFX_BUILD_TESTS=OFF -DTSFX_BUILD_BENCHMARKS=OFF >/dev/null
  ninja -C "$dir" -j "$jobs"
  local name work
  local -A runs=()
  for name in "$@"; do
    work="$dir/fuzz-run/$name"
    rm -rf "$work" && mkdir -p "$work/corpus"
    cp fuzz/corpus/"$name"/* "$work/corpus/"
    echo "fuzzing $name"
    (cd "$work" && exec "../../fuzz/${name}_fuzzer" -max_total_time=60 -timeout=10 \
      -rss_limit_mb=2048 -max_len=131072 -print_final_stats=1 corpus </dev/null >log 2>&1) &
    runs[$name]=$!
  done
  local failed=0
  for name in "$@"; do
    work="$dir/fuzz-run/$name"
    if wait "${runs[$name]}"; then
      echo "fuzzing $name: $(grep -E "^#[0-9]+[[:space:]]+DONE" "$work/log" || echo done)"
    else
      tail -n 60 "$work/log"
      echo "fuzzing $name: failed (see $work)"
      failed=1
    fi
  done
  return "$failed"
}

fuzz open_database journal_rollback names key_decoder
