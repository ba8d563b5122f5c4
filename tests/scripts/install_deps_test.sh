#!/usr/bin/env bash
# tools/install_deps.sh on a system without dpkg, in a real process whose
# PATH holds only what each case gives it: it never installs anything there,
# names the Debian packages and stops (exit 1) unless the build set's
# commands are all present; an unknown set is a usage error (exit 64).
# Usage: install_deps_test.sh SOURCE_ROOT
set -uo pipefail
script="$1/tools/install_deps.sh"
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
ln -s "$(command -v bash)" "$bin/bash"
ln -s "$(command -v env)" "$bin/env"
failures=0

expect() {  # expect NAME STATUS STDERR-PATTERN ARGS...
  local name="$1" status="$2" pattern="$3"; shift 3
  local out rc
  out=$(PATH="$bin" "$bin/bash" "$script" "$@" 2>&1 >/dev/null)
  rc=$?
  if [ "$rc" -ne "$status" ] || ! grep -q -- "$pattern" <<<"$out"; then
    echo "FAILED $name: exit $rc (wanted $status), stderr:"; echo "$out"
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}

expect "build set, nothing there" 1 "^  g++ cmake ninja-build$"
expect "test set, nothing there" 1 "g++ cmake ninja-build .*libgtest-dev.* lintian$" test
expect "unknown set" 64 "usage:" everything
for command in c++ cmake; do
  ln -s "$(command -v "$command")" "$bin/$command"
done
expect "build set without ninja" 1 "g++ cmake ninja-build" build
ln -s "$(command -v ninja || command -v true)" "$bin/ninja"
expect "build set, all there" 0 "" build
expect "test set, build commands there" 1 "libgmock-dev" test
[ "$failures" -eq 0 ]
