#!/bin/sh
# tsfx-dump and tsfx-load measured side by side with the work they stand
# beside: tsfx-dump of a 1,000,000-record data file in the hex form to
# /dev/null against base64 of the same file to /dev/null, and tsfx-load of
# that dump against a rebuild (tsfx) of the same data file. Best of three
# runs each, wall-clock seconds.
#
# Usage: bench/dump_load_bench.sh BUILD_DIR [RECORDS]   (not a test)
set -eu
build=$(cd "$1" && pwd)
records=${2:-1000000}
work=$(mktemp -d "${TMPDIR:-/tmp}/tsfx-dump-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/tools/make_sample_db" . "$records" SAMPLE > /dev/null
cp SAMPLE.DAT ORIGINAL.DAT

# Seconds of the best of three runs of a command.
best() {
  best_time=
  for run in 1 2 3; do
    [ -n "${prepare:-}" ] && eval "$prepare"
    start=$(date +%s.%N)
    eval "$1"
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "$best_time" ] || [ "$(echo "$t < $best_time" | bc)" = 1 ]; then best_time=$t; fi
  done
  echo "$best_time"
}

prepare=
base64_time=$(best "base64 SAMPLE.DAT > /dev/null")
dump_time=$(best "'$build/dump/tsfx-dump' SAMPLE.DAT > /dev/null")
"$build/dump/tsfx-dump" SAMPLE.DAT > live.dump

prepare="rm -f LOADED.DAT LOADED.IX"
load_time=$(best "'$build/dump/tsfx-load' live.dump LOADED > /dev/null")
prepare="rm -f SAMPLE.IX SAMPLE.SAV SAMPLE.DRP; cp ORIGINAL.DAT SAMPLE.DAT"
rebuild_time=$(best "printf 'y\\nSAMPLE\\n' | '$build/frontend/tsfx' > /dev/null")

echo "records:                 $records ($(stat -c %s ORIGINAL.DAT) bytes)"
echo "base64 to /dev/null:     $base64_time s"
echo "tsfx-dump (hex):         $dump_time s   ratio $(echo "scale=2; $dump_time / $base64_time" | bc) (target 1.5)"
echo "rebuild (tsfx):          $rebuild_time s"
echo "tsfx-load of the dump:   $load_time s   ratio $(echo "scale=2; $load_time / $rebuild_time" | bc) (target 2)"
