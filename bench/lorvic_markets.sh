#!/usr/bin/env bash
# A run over several bars files against the single-file runs it is made
# of: SYMBOLS files of BARS generated bars (one walk, each file's prices
# scaled apart), CANDIDATES candidates of the pinned contract, default
# --jobs. Prints the median over REPS of the many-market run's wall time,
# of the sum of the SYMBOLS single-file runs, their ratio, and the
# many-market run's peak resident memory against BOUND_MIB (exit 1 above).
#
#   bench/lorvic_markets.sh BUILD [SYMBOLS [BARS [CANDIDATES [REPS [BOUND_MIB]]]]]
#                                  (default 20 100000 1000 3 512)
set -euo pipefail
build=${1:?usage: lorvic_markets.sh BUILD [SYMBOLS [BARS [CANDIDATES [REPS [BOUND_MIB]]]]]}
symbols=${2:-20}
bar_count=${3:-100000}
candidates=${4:-1000}
reps=${5:-3}
bound=${6:-512}
here=$(cd "$(dirname "$0")" && pwd)
lorvic=$build/src/bin/lorvic/lorvic
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/make_bars.py" "$bar_count" "$work/base.csv"
bars=()
for ((s = 0; s < symbols; ++s)); do
  f=$work/S$s.csv
  awk -F, -v OFS=, -v k="$(awk -v s="$s" 'BEGIN { print 1 + s / 50 }')" \
    'NR == 1 { print; next } { $2 = sprintf("%.4f", $2 * k); $3 = sprintf("%.4f", $3 * k);
      $4 = sprintf("%.4f", $4 * k); $5 = sprintf("%.4f", $5 * k); print }' "$work/base.csv" >"$f"
  bars+=(--bars "$f")
done
script=$here/../pinned/contract.lorvic
echo "uptime: $(uptime)"
echo "processors: $(nproc)"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s.%N; }

: >"$work/many" && : >"$work/singles"
for ((r = 0; r < reps; ++r)); do
  /usr/bin/time -f "%e %M" -o "$work/time" "$lorvic" run "$script" "${bars[@]}" \
    --universe "$candidates" --quiet >"$work/many.json"
  read -r wall kb <"$work/time"
  echo "$wall" >>"$work/many"
  echo "$kb" >>"$work/kb"
  start=$(now)
  for ((s = 0; s < symbols; ++s)); do
    "$lorvic" run "$script" --bars "$work/S$s.csv" --universe "$candidates" --quiet >"$work/one.json"
  done
  awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }' >>"$work/singles"
done
many=$(median <"$work/many")
singles=$(median <"$work/singles")
kb=$(sort -n "$work/kb" | tail -1)
size=$(stat -c %s "$work/many.json")
echo "uptime after: $(uptime)"
awk -v m="$many" -v s="$singles" -v kb="$kb" -v n="$candidates" -v b="$bar_count" \
  -v k="$symbols" -v r="$reps" -v bound="$bound" -v size="$size" 'BEGIN {
  printf "%d candidates over %d symbols of %d bars, medians of %d: many-market run %.2f s, " \
    "the %d single-file runs %.2f s, ratio %.3f; peak %.1f MiB (bound %d MiB), output %.1f MiB\n",
    n, k, b, r, m, k, s, m / s, kb / 1024, bound, size / 1048576
  exit (kb / 1024 > bound) ? 1 : 0
}'
