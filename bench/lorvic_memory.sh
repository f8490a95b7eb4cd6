#!/usr/bin/env bash
# Peak memory of one large `lorvic run`: the pinned contract's sweep of
# CANDIDATES candidates over BARS generated bars with the default --jobs,
# against a bound in MiB. Exit 1 when the peak is above the bound.
#
#   bench/lorvic_memory.sh BUILD [CANDIDATES [BARS [BOUND_MIB [JOBS]]]]
#                                 (default 100000 200000 512, default jobs)
set -euo pipefail
build=${1:?usage: lorvic_memory.sh BUILD [CANDIDATES [BARS [BOUND_MIB [JOBS]]]]}
candidates=${2:-100000}
bar_count=${3:-200000}
bound=${4:-512}
jobs=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
lorvic=$build/src/bin/lorvic/lorvic
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/make_bars.py" "$bar_count" "$work/bars.csv"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); processors: $(nproc)"
args=(run "$here/../pinned/contract.lorvic" --bars "$work/bars.csv" --universe "$candidates")
[[ -n $jobs ]] && args+=(--jobs "$jobs")
/usr/bin/time -f "%e %M" -o "$work/time" "$lorvic" "${args[@]}" >"$work/out.json"
read -r wall kb <"$work/time"
size=$(stat -c %s "$work/out.json")
awk -v w="$wall" -v kb="$kb" -v n="$candidates" -v b="$bar_count" -v s="$size" -v j="${jobs:-default}" \
  -v bound="$bound" 'BEGIN {
  printf "%d candidates over %d bars, --jobs %s: %.1f s, peak %.1f MiB (bound %d MiB), output %.1f MiB\n",
    n, b, j, w, kb / 1024, bound, s / 1048576
  exit (kb / 1024 > bound) ? 1 : 0
}'
