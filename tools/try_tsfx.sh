#!/bin/sh
# Builds the utility, the checker and the sample-database maker, makes a
# sample database in a fresh scratch directory and starts the utility
# there. Answer "y" and type SAMPLE (or SAMPLE.DAT) at the prompt. Without a
# terminal the answers are read from standard input:
#
#   printf 'y\nSAMPLE\n' | tools/try_tsfx.sh
#
# The utility clears the screen when it starts, so the hint and the scratch
# directory are printed again once it ends, with tsfx-check to look at what
# it left. SAMPLE_RECORDS sets the size of the sample (default 1000) and
# TSFX_BUILD_DIR the build directory (default build). The exit status is
# the utility's.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TSFX_BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
records=${SAMPLE_RECORDS:-1000}

"$root/tools/install_deps.sh" >&2

# Build output goes to standard error, so that standard output is the
# utility's own.
cmake -S "$root" -B "$build" -G Ninja >&2
ninja -C "$build" tsfx tsfx-check make_sample_db >&2

scratch=$(mktemp -d)
"$build/tools/make_sample_db" "$scratch" "$records" SAMPLE >&2
hint="Sample database: $scratch/SAMPLE.DAT (answer y, then type SAMPLE at the prompt)"
echo "$hint" >&2
cd "$scratch"
status=0
"$build/frontend/tsfx" || status=$?
echo "$hint" >&2
echo "tsfx ended with status $status; the files are in $scratch:" >&2
ls -l "$scratch" >&2
echo "To look at them: $build/checker/tsfx-check $scratch/SAMPLE" >&2
exit "$status"
