#!/usr/bin/env bash
# `lorvic walkforward` of 10 folds against the ten plain `lorvic run`s it is
# made of: each plain run sweeps the same candidates of pinned/contract.lorvic
# over a file holding exactly one fold's in-sample bars, so the walk-forward
# run does those ten sweeps plus its own work (reading the whole file once,
# each fold's chosen candidate's statistics, its test window's backtest, the
# stitching and the document). Both sides take turns ROUNDS times with the
# same --jobs; the medians are compared and the script fails (exit 1) when
# the walk-forward run costs more than 1.2 times the ten runs.
#
#   bench/lorvic_walkforward.sh BUILD [CANDIDATES [TRAIN [TEST [ROUNDS [JOBS]]]]]
#   (default 10000 20000 2000 5 1)
set -euo pipefail
build=${1:?usage: lorvic_walkforward.sh BUILD [CANDIDATES [TRAIN [TEST [ROUNDS [JOBS]]]]]}
candidates=${2:-10000}
train=${3:-20000}
test=${4:-2000}
rounds=${5:-5}
jobs=${6:-1}
folds=10
here=$(cd "$(dirname "$0")" && pwd)
lorvic=$build/src/bin/lorvic/lorvic
script=$here/../pinned/contract.lorvic
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bar_count=$((train + folds * test))
python3 "$here/make_bars.py" "$bar_count" "$work/bars.csv"
# Fold k chooses on bars [k*TEST, k*TEST + TRAIN): one file each (line 1 is the header).
for ((k = 0; k < folds; ++k)); do
  sed -n "1p;$((2 + k * test)),$((1 + k * test + train))p" "$work/bars.csv" >"$work/fold$k.csv"
done
echo "load: $(uptime)"
echo "walkforward: $candidates candidates, $folds folds of --train $train --test $test" \
  "($bar_count bars), --jobs $jobs, $rounds rounds"

now() { date +%s.%N; }
for ((r = 0; r < rounds; ++r)); do
  t0=$(now)
  "$lorvic" walkforward "$script" --bars "$work/bars.csv" --universe "$candidates" \
    --train "$train" --test "$test" --jobs "$jobs" --quiet >"$work/wf.json"
  t1=$(now)
  for ((k = 0; k < folds; ++k)); do
    "$lorvic" run "$script" --bars "$work/fold$k.csv" --universe "$candidates" --jobs "$jobs" \
      --quiet >"$work/run$k.json"
  done
  t2=$(now)
  echo "$t0 $t1" | awk '{ print $2 - $1 }' >>"$work/wf.times"
  echo "$t1 $t2" | awk '{ print $2 - $1 }' >>"$work/runs.times"
done

# The walk-forward folds chose what the plain runs chose.
python3 - "$work" "$folds" <<'PY'
import json, sys
work, folds = sys.argv[1], int(sys.argv[2])
wf = json.load(open(f"{work}/wf.json"))
for k in range(folds):
    run = json.load(open(f"{work}/run{k}.json"))
    chosen = wf["folds"][k]["inSample"]["chosen"]
    got = None if chosen is None else chosen["index"]
    if got != run["bestIndex"]:
        sys.exit(f"FAIL: fold {k} chose {got}, the plain run {run['bestIndex']}")
PY

median() { sort -n "$1" | awk '{ w[NR] = $1 } END { print (NR % 2 ? w[(NR + 1) / 2] : (w[NR / 2] + w[NR / 2 + 1]) / 2) }'; }
wf=$(median "$work/wf.times")
runs=$(median "$work/runs.times")
echo "load at the end: $(uptime)"
awk -v w="$wf" -v r="$runs" -v f="$folds" 'BEGIN {
  printf "walkforward, %d folds:    %8.3f s (median)\n", f, w
  printf "%d plain runs of a fold: %8.3f s (median)\n", f, r
  printf "ratio: %.3f (bound 1.2)\n", w / r
  exit (w <= 1.2 * r ? 0 : 1)
}'
