#!/usr/bin/env bash
# What the per-bar statistics and the probability of backtest overfitting
# cost `lorvic run`: wall time (medians of ROUNDS rounds, taking turns) and
# peak memory of the plain run, of --objective sharpe and of --pbo 16 (which
# is to cost at most 1.5 times the plain run), over the pinned contract's
# sweep on generated bars; and a check that the statistics are those of the
# curves observed bar by bar (the hidden --per-candidate-series still
# replays every candidate with its curve).
#
#   bench/lorvic_statistics.sh BUILD [CANDIDATES [BARS [ROUNDS [JOBS]]]]
#   (default 10000 100000 5 6)
set -euo pipefail
build=${1:?usage: lorvic_statistics.sh BUILD [CANDIDATES [BARS [ROUNDS [JOBS]]]]}
candidates=${2:-10000}
bar_count=${3:-100000}
rounds=${4:-5}
jobs=${5:-6}
here=$(cd "$(dirname "$0")" && pwd)
lorvic=$build/src/bin/lorvic/lorvic
script=$here/../pinned/contract.lorvic
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/make_bars.py" "$bar_count" "$work/bars.csv"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); processors: $(nproc)"
echo "sweep: pinned/contract.lorvic, $candidates candidates over $bar_count bars, --jobs $jobs, $rounds rounds"

# lorvic run with extra arguments into FILE; appends "WALL_S PEAK_KB" to FILE.times.
measure() {
  local out=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$lorvic" run "$script" --bars "$work/bars.csv" \
    --universe "$candidates" --jobs "$jobs" "$@" >"$out"
  cat "$work/time" >>"$out.times"
}
for ((r = 0; r < rounds; ++r)); do
  measure "$work/plain.json"
  measure "$work/sharpe.json" --objective sharpe
  measure "$work/pbo.json" --pbo=16
done

# The statistics against the replayed curves, on a part of the sweep.
small=$((candidates < 500 ? candidates : 500))
"$lorvic" run "$script" --bars "$work/bars.csv" --universe "$small" --objective sharpe \
  >"$work/fast.json"
"$lorvic" run "$script" --bars "$work/bars.csv" --universe "$small" --objective sharpe \
  --per-candidate-series >"$work/curves.json"
cmp -s "$work/fast.json" "$work/curves.json" || {
  echo "FAIL: the statistics differ from those of the observed curves"
  exit 1
}

# "MEDIAN PEAK_KB" of a times file.
summary() {
  sort -n "$1" | awk '{ w[NR] = $1; if ($2 > kb) kb = $2 }
    END { printf "%s %s\n", (NR % 2 ? w[(NR + 1) / 2] : (w[NR / 2] + w[NR / 2 + 1]) / 2), kb }'
}
read -r plain_s plain_kb < <(summary "$work/plain.json.times")
read -r sharpe_s sharpe_kb < <(summary "$work/sharpe.json.times")
read -r pbo_s pbo_kb < <(summary "$work/pbo.json.times")
awk -v p="$plain_s" -v s="$sharpe_s" -v b="$pbo_s" -v kp="$plain_kb" -v ks="$sharpe_kb" \
  -v kb="$pbo_kb" 'BEGIN {
  printf "plain:              %6.2f s  peak %7.1f MiB\n", p, kp / 1024
  printf "--objective sharpe: %6.2f s  peak %7.1f MiB  (%.2fx the plain run)\n", s, ks / 1024, s / p
  printf "--pbo=16:           %6.2f s  peak %7.1f MiB  (%.2fx the plain run; %s)\n", b, kb / 1024,
    b / p, b <= 1.5 * p ? "within 1.5x" : "ABOVE 1.5x"
}'
echo "statistics equal those of the observed curves ($small candidates)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
