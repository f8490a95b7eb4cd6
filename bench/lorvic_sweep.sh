#!/usr/bin/env bash
# The pinned contract's sweep through `lorvic run` on generated bars: wall
# time and peak memory with --jobs 1 and with the default (every usable
# processor), the speed-up, the single-core time of today's per-candidate
# recomputation of the indicator series (--per-candidate-series) against the
# shared series, and a check that all three print the same bytes.
#
#   bench/lorvic_sweep.sh BUILD [CANDIDATES [BARS]]     (default 10000 100000)
set -euo pipefail
build=${1:?usage: lorvic_sweep.sh BUILD [CANDIDATES [BARS]]}
candidates=${2:-10000}
bar_count=${3:-100000}
here=$(cd "$(dirname "$0")" && pwd)
lorvic=$build/src/bin/lorvic/lorvic
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/make_bars.py" "$bar_count" "$work/bars.csv"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); processors: $(nproc)"
echo "sweep: pinned/contract.lorvic, $candidates candidates over $bar_count bars"

# Runs lorvic run with extra arguments; prints "WALL_S PEAK_KB".
measure() {
  local out=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$lorvic" run "$here/../pinned/contract.lorvic" \
    --bars "$work/bars.csv" --universe "$candidates" "$@" >"$out"
  cat "$work/time"
}

read -r one_s one_kb < <(measure "$work/one.json" --jobs 1)
read -r all_s all_kb < <(measure "$work/all.json")
read -r own_s own_kb < <(measure "$work/own.json" --jobs 1 --per-candidate-series)
cmp -s "$work/one.json" "$work/all.json" || { echo "FAIL: --jobs 1 and the default differ"; exit 1; }
cmp -s "$work/one.json" "$work/own.json" || {
  echo "FAIL: shared and per-candidate series differ"
  exit 1
}
awk -v a="$one_s" -v b="$all_s" -v c="$own_s" -v ka="$one_kb" -v kb="$all_kb" -v kc="$own_kb" \
  -v p="$(nproc)" 'BEGIN {
  printf "--jobs 1:  %8.2f s  peak %7.1f MiB\n", a, ka / 1024
  printf "default:   %8.2f s  peak %7.1f MiB\n", b, kb / 1024
  printf "speed-up:  %8.2f x  (%.2f x the %d processors; same bytes)\n", (b > 0 ? a / b : 0),
    (b > 0 ? a / b / p : 0), p
  printf "per-candidate series, --jobs 1: %8.2f s  peak %7.1f MiB\n", c, kc / 1024
  printf "shared series on one core:      %8.2f x faster (same bytes)\n", (a > 0 ? c / a : 0)
}'
