#!/bin/sh
# Builds the utility and the sample-database maker, makes a sample database
# in a fresh scratch directory and starts the utility there. Answer "y" and
# type SAMPLE (or SAMPLE.DAT) at the prompt. Without a terminal the answers
# are read from standard input:
#
#   printf 'y\nSAMPLE\n' | tools/try_tsfx.sh
#
# SAMPLE_RECORDS sets the size of the sample (default 1000) and
# TSFX_BUILD_DIR the build directory (default build).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TSFX_BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
records=${SAMPLE_RECORDS:-1000}

"$root/tools/install_deps.sh" >&2

# Build output goes to standard error, so that standard output is the
# utility's own.
cmake -S "$root" -B "$build" -G Ninja >&2
ninja -C "$build" tsfx make_sample_db >&2

scratch=$(mktemp -d)
"$build/tools/make_sample_db" "$scratch" "$records" SAMPLE >&2
echo "Sample database: $scratch/SAMPLE.DAT (type SAMPLE at the prompt)" >&2
cd "$scratch"
exec "$build/frontend/tsfx"
