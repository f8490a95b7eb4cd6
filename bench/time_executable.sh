#!/usr/bin/env bash
# Times the slice runner on each pinned slice against the floor program (a
# process that only reads its standard input), RUNS runs each, interleaved,
# and prints the median wall times and the median ratio per slice.
#
#   bench/time_executable.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR defaults to build-perf (configure it with -DCMAKE_BUILD_TYPE=Release);
# RUNS defaults to 200.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-perf}"
runs="${2:-200}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac

ninja -C "$build" vantrel-torvo-grid-slice-v1 floor exec_timer >/dev/null
program="$build/src/bin/vantrel-torvo-grid-slice-v1/vantrel-torvo-grid-slice-v1"
floor="$build/bench/floor"
timer="$build/bench/exec_timer"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
for slice in 0 1 2; do
  echo "== slice $slice"
  "$timer" "$runs" "$root/pinned/requests/slice-$slice.json" "$floor" "$program"
done
