#!/usr/bin/env bash
# Installs from Debian's packages what a command of this tree needs and is
# missing. Usage: tools/install_deps.sh [build | test]
#   build  (the default; tools/try_tsfx.sh) a C++ compiler, CMake and Ninja
#   test   (tools/run_tests.sh) also GoogleTest, Google Benchmark, SQLite (with
#          its shell, which loads the dump's SQL form) and LMDB, clang with its
#          sanitizer and fuzzer run times, clang-format and clang-tidy,
#          python3, and what makes and checks the Debian packages (dpkg-dev,
#          file, lintian)
# On a system without dpkg it names the Debian packages, checks for the
# commands of the build set, and stops unless they are all there.
set -euo pipefail

build_packages=(g++ cmake ninja-build)
test_packages=("${build_packages[@]}" python3 pkg-config libgtest-dev libgmock-dev
  libbenchmark-dev libsqlite3-dev sqlite3 liblmdb-dev clang libclang-rt-14-dev
  clang-format clang-tidy dpkg-dev file lintian)

case "${1:-build}" in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${test_packages[@]}") ;;
  *)
    echo "usage: $0 [build | test]" >&2
    exit 64
    ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1; then
  if [ "${1:-build}" = build ] && command -v c++ >/dev/null 2>&1 &&
    command -v cmake >/dev/null 2>&1 && command -v ninja >/dev/null 2>&1; then
    exit 0
  fi
  echo "$0: this system has no dpkg, so nothing is installed." >&2
  echo "Install the equivalents of these Debian packages and run the command again:" >&2
  echo "  ${packages[*]}" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "$0: not root and no sudo: install ${missing[*]} and run the command again" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" </dev/null
