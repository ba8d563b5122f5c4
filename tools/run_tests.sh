#!/usr/bin/env bash
# Checks the layering, the style (clang-format) and clang-tidy's findings
# over every translation unit, then builds and runs every test twice: an optimised
# build with gcc and an ASan + UBSan build with clang, both with warnings as
# errors and with the tests and benchmarks required. Then checks what is installed: the minimal
# build (no test or benchmark package found) configures with its one message
# and builds the programs; cmake --install into a scratch root holds the
# programs of packaging/programs.txt, their man pages and the engine library,
# each installed header compiles alone; the Debian packages built by cpack
# hold exactly what cmake --install installs, and lintian passes them; the
# example of examples/embed builds and runs against the installed engine
# through its CMake package, through pkg-config, and from this source tree
# with add_subdirectory. Last, the libFuzzer harnesses are built with clang
# and each runs for a minute (all at once) on a copy of its seed corpus; a
# crash fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
tools/install_deps.sh test
python3 tools/check_layers.py
jobs=$(nproc)
strict=(-DTSFX_WERROR=ON -DTSFX_BUILD_TESTS=REQUIRED)
warnings=(-Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Werror)

run() {  # run NAME CMAKE-ARGS...
  local dir="build-$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600 </dev/null)
  report_skips "$dir"
}

# Every test that skipped, with the reason it gave (ctest shows only the
# output of a test that failed).
report_skips() {  # report_skips BUILD-DIR
  local log="$1/Testing/Temporary/LastTest.log"
  awk '/: Skipped$/ { getline reason }
       /^\[  SKIPPED \] .*\([0-9]+ ms\)$/ { print "skipped in '"$1"': " $4 " (" reason ")"; reason = "" }' \
    "$log" | sort -u
}

# The style, then clang-tidy (.clang-tidy, every finding an error) over every
# translation unit of the tree, all cores at once: the compile commands come
# from a configure of its own with clang that takes in the tests, benchmarks
# and fuzz harnesses (nothing is built); the example is not part of the tree's
# build and is given its flags here.
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run -Werror
CC=clang CXX=clang++ cmake -S . -B build-tidy -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DTSFX_FUZZ=ON -DTSFX_BUILD_BENCHMARKS=REQUIRED "${strict[@]}" >/dev/null
findings() { grep -v -e '^clang-tidy' -e ' generated\.$' || true; }  # the findings alone
run-clang-tidy -quiet -j "$jobs" -p build-tidy "^$root/" 2>&1 | findings
clang-tidy -quiet examples/embed/embed.cc -- -std=c++20 "${warnings[@]}" -I "$root" 2>&1 | findings
echo "style and clang-tidy: every file clean"

run release -DCMAKE_BUILD_TYPE=Release "${strict[@]}" -DTSFX_BUILD_BENCHMARKS=REQUIRED
# The sanitized build with clang and line tables only (-g1): the reports
# still name every function and line, and it builds in less than half the
# time gcc with -g takes (the optimised build above is gcc's).
CC=clang CXX=clang++ run asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DTSFX_SANITIZE=ON -DTSFX_BUILD_BENCHMARKS=OFF "${strict[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The minimal build, as on a machine with only a compiler and CMake: every
# test and benchmark package hidden, one message says what is left out, and
# the programs build (unoptimised, to keep it short).
cmake -S . -B build-minimal -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTSFX_WERROR=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON >"$scratch/minimal.log"
grep -q "^-- tsfx: building the programs and the engine library; no tests" "$scratch/minimal.log" ||
  { cat "$scratch/minimal.log"; echo "minimal build: no message on what is left out"; exit 1; }
mapfile -t programs < <(grep -v '^[[:space:]]*\(#\|$\)' packaging/programs.txt)
ninja -C build-minimal -j "$jobs" "${programs[@]}" >/dev/null
echo "minimal build: ${programs[*]} built without test or benchmark packages"

# The installed files, in a scratch root: every program runs and has its man
# page, every library file and its documentation are there.
check_root() {  # check_root ROOT PREFIX
  local root="$1" prefix="$2" p f libdir
  for p in "${programs[@]}"; do
    for f in "bin/$p" "share/man/man1/$p.1.gz"; do
      [ -e "$root$prefix/$f" ] || { echo "missing from $root: $prefix/$f"; exit 1; }
    done
    gzip -t "$root$prefix/share/man/man1/$p.1.gz"
    "$root$prefix/bin/$p" --version >/dev/null
  done
  for f in share/doc/tsfx/copyright share/doc/tsfx/changelog.gz include/tsfx/engine/isam/isam.h; do
    [ -e "$root$prefix/$f" ] || { echo "missing from $root: $prefix/$f"; exit 1; }
  done
  libdir=$(find "$root$prefix/lib" -name libtsfx-engine.so -printf '%h\n')
  soname=$(readelf -d "$libdir/libtsfx-engine.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  if [ -z "$soname" ] || [ "$(readlink "$libdir/libtsfx-engine.so")" != "$soname" ]; then
    echo "$libdir/libtsfx-engine.so: SONAME '$soname' is not what the link name names"
    exit 1
  fi
  for f in "$soname" libtsfx-engine.a pkgconfig/tsfx-engine.pc cmake/tsfx/tsfxConfig.cmake; do
    [ -e "$libdir/$f" ] || { echo "missing from $root: $libdir/$f"; exit 1; }
  done
}
listing() {  # listing ROOT: the files and links under ROOT, one a line
  (cd "$1" && find . \( -type f -o -type l \) | sort)
}
DESTDIR="$scratch/install" cmake --install build-release --prefix /usr/local >/dev/null
check_root "$scratch/install" /usr/local

# Each installed header compiles on its own against the installed tree alone:
# none reaches a header that is not installed.
for h in $(cd "$scratch/install/usr/local/include/tsfx" && find . -name '*.h' | sort); do
  echo "#include \"${h#./}\"" | c++ -std=c++20 "${warnings[@]}" -fsyntax-only \
    -I "$scratch/install/usr/local/include/tsfx" -x c++ - ||
    { echo "installed header ${h#./} does not compile alone"; exit 1; }
done
echo "install: ${programs[*]}, their man pages and the engine library; every header compiles alone"

# The packages: together exactly what cmake --install puts under /usr, the
# programs' package exactly the programs, their man pages and its documents.
rm -f build-release/*.deb
(cd build-release && cpack -G DEB >/dev/null)
debs=(build-release/tsfx_*.deb build-release/libtsfx-engine[0-9]*.deb
  build-release/libtsfx-engine-dev_*.deb)
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { echo "cpack made no $deb"; exit 1; }
  dpkg-deb --info "$deb" >/dev/null
  dpkg -x "$deb" "$scratch/deb"
done
check_root "$scratch/deb" /usr
DESTDIR="$scratch/usr-install" cmake --install build-release --prefix /usr >/dev/null
listing "$scratch/usr-install" >"$scratch/installed.txt"
listing "$scratch/deb" >"$scratch/packaged.txt"
diff -u "$scratch/installed.txt" "$scratch/packaged.txt" ||
  { echo "the packages do not hold what cmake --install installs"; exit 1; }
expected=$(for p in "${programs[@]}"; do echo "./usr/bin/$p"; echo "./usr/share/man/man1/$p.1.gz"; done
  echo ./usr/share/doc/tsfx/changelog.gz; echo ./usr/share/doc/tsfx/copyright)
tools_files=$(dpkg-deb --contents "${debs[0]}" | awk '{print $6}' | grep -v '/$')
[ "$(sort <<<"$tools_files")" = "$(sort <<<"$expected")" ] ||
  { echo "unexpected contents of ${debs[0]}:"; echo "$tools_files"; exit 1; }
for deb in "${debs[@]}"; do
  dpkg-deb --field "$deb" Depends | grep -q '(\(>=\|=\) [0-9]' ||
    { echo "$deb: Depends without versions"; exit 1; }
done
lintian --fail-on error,warning "${debs[@]}"
echo "packages: ${debs[*]}: what cmake --install installs, lintian-clean"

# The example, three ways, each run in a scratch directory of its own.
export CXXFLAGS="${warnings[*]}"
prefix="$scratch/prefix"
cmake --install build-release --prefix "$prefix" >/dev/null
run_example() {  # run_example WAY PROGRAM
  mkdir -p "$scratch/run-$1"
  "$2" "$scratch/run-$1" >"$scratch/run-$1.log" ||
    { cat "$scratch/run-$1.log"; echo "example ($1): failed"; exit 1; }
  echo "example ($1): $(tail -n 1 "$scratch/run-$1.log")"
}
for way in shared static; do
  static=OFF; [ "$way" = static ] && static=ON
  cmake -S examples/embed -B "$scratch/embed-$way" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_PREFIX_PATH="$prefix" -DTSFX_STATIC=$static >/dev/null
  ninja -C "$scratch/embed-$way" >/dev/null
  run_example "find_package, $way" "$scratch/embed-$way/embed"
done
ldd "$scratch/embed-shared/embed" | grep -q "$prefix/.*libtsfx-engine\.so\.[0-9]" ||
  { echo "example (find_package): not linked to the installed library"; exit 1; }
pc_dir=$(dirname "$(find "$prefix" -name tsfx-engine.pc)")
pc=(env PKG_CONFIG_PATH="$pc_dir" pkg-config)
# shellcheck disable=SC2046
c++ -std=c++20 "${warnings[@]}" -o "$scratch/embed-pkg-config" examples/embed/embed.cc \
  $("${pc[@]}" --cflags --libs tsfx-engine) -Wl,-rpath,"$("${pc[@]}" --variable=libdir tsfx-engine)"
run_example pkg-config "$scratch/embed-pkg-config"
cmake -S examples/embed -B "$scratch/embed-subdirectory" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTSFX_SOURCE_DIR="$root" >/dev/null
ninja -C "$scratch/embed-subdirectory" -j "$jobs" >/dev/null
run_example add_subdirectory "$scratch/embed-subdirectory/embed"
unset CXXFLAGS

# fuzz NAME...: every harness at once, each for a bounded time on a copy of
# its seeds; any crash fails the step.
fuzz() {
  local dir=build-fuzz
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTSFX_FUZZ=ON -DTSFX_WERROR=ON -DTSFX_BUILD_TESTS=OFF -DTSFX_BUILD_BENCHMARKS=OFF >/dev/null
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
      echo "fuzzing $name: $(grep -E "^#[0-9]+[[:space:]]+DONE" "$work/log" || echo "done")"
    else
      tail -n 60 "$work/log"
      echo "fuzzing $name: failed (see $work)"
      failed=1
    fi
  done
  return "$failed"
}

fuzz open_database journal_rollback names key_decoder database_check
