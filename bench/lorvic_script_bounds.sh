#!/usr/bin/env bash
# Time and peak memory of `lorvic` on large and deep scripts: `lint` of
# 10,000- and 100,000-line scripts and of a condition nested 100,000
# parentheses deep (and `backtest` of that one), and `sweep --universe 10000000 --range 0:2` of a script
# with 128 bound parameters (2^128 combinations); `lint` also of 100,000 exit
# keys that each replace the one before (every line compared among those
# that set the same value), of 100,000 unknown keys and of 2,500 parameters
# each bound in its own condition. `parse` of the same
# scripts beside each `lint` separates the parser from lint's own work.
# Each run is stopped after LIMIT seconds and kept under 4 GiB of address
# space; a line is OVER when it is above 1 s or 256 MiB. Exit 1 when any is.
#
#   bench/lorvic_script_bounds.sh BUILD [LIMIT]    (default limit 60 s)
set -euo pipefail
build=${1:?usage: lorvic_script_bounds.sh BUILD [LIMIT]}
limit=${2:-60}
lorvic=$build/src/bin/lorvic/lorvic
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'EOF'
import sys
work = sys.argv[1]
head = 'strategy "bounds"\nasset: btc/usdt\ntimeframe: 1h\n'
exits = 'exit:\ntake_profit: 4%\n'
for n in (10_000, 100_000):
    lines = [head, 'entry:\n', 'condition: close > open\n']
    lines += ['and close > sma(%d)\n' % (i % 50 + 2) for i in range(n - 7)]
    open('%s/lines_%d.lvc' % (work, n), 'w').write(''.join(lines) + exits)
depth = 100_000
open(work + '/nested.lvc', 'w').write(
    head + 'entry:\ncondition: ' + '(' * depth + 'close > open' + ')' * depth + '\n' + exits)
open(work + '/nested_or.lvc', 'w').write(
    head + 'entry:\ncondition: ' + '(' * depth + 'rsi(14) < 30 or close > sma(5)' + ')' * depth +
    '\n' + exits)
open(work + '/keys.lvc', 'w').write(
    head + 'entry:\ncondition: close > open\nexit:\n' +
    ''.join('timeout: %d\n' % i for i in range(100_000)))
open(work + '/unknown.lvc', 'w').write(
    head + 'entry:\ncondition: close > open\nexit:\n' +
    ''.join('key%d: x\n' % i for i in range(100_000)))
open(work + '/params_2500.lvc', 'w').write(
    head + 'params:\n' + ''.join('p%d: min=1 max=3 type=int\n' % i for i in range(2500)) +
    'entry:\ncondition: close > open\n' + ''.join('and close > sma(p%d)\n' % i for i in range(2500)) +
    exits)
params = [head, 'params:\n'] + ['w%d: min=2 max=3 type=int\n' % i for i in range(128)]
params += ['entry:\n', 'condition: close > sma(w0)\n']
params += ['and close > sma(w%d)\n' % i for i in range(1, 128)]
open(work + '/params_128.lvc', 'w').write(''.join(params) + exits)
EOF

echo "load: $(cut -d' ' -f1-3 /proc/loadavg); processors: $(nproc)"
over=0
# measure LABEL MAX_STATUS ARGS...: one run, its wall time and peak resident
# memory; an exit status above MAX_STATUS is a failure (lint exits 1 when it
# has findings).
measure() {
  local label=$1 max_status=$2
  shift 2
  local status=0
  (ulimit -v 4194304 && exec /usr/bin/time -f "%e %M" -o "$work/time" \
    timeout "$limit" "$lorvic" "$@") >"$work/out" 2>"$work/err" || status=$?
  local wall kb
  read -r wall kb < <(tail -n 1 "$work/time")
  local verdict=ok
  if [[ $status -eq 124 ]]; then
    verdict="stopped after $limit s"
  elif [[ $status -gt $max_status ]]; then
    verdict="failed ($status): $(head -c 200 "$work/err")"
  fi
  awk -v l="$label" -v w="$wall" -v kb="$kb" -v v="$verdict" 'BEGIN {
    mark = (w > 1 || kb / 1024 > 256 || v != "ok") ? "OVER" : "    "
    printf "%s %-44s %8.2f s %9.1f MiB  %s\n", mark, l, w, kb / 1024, v
    exit (mark == "OVER") ? 1 : 0
  }' || over=1
}

for n in 10000 100000; do
  measure "parse $n lines" 0 parse "$work/lines_$n.lvc"
  measure "lint $n lines" 1 lint "$work/lines_$n.lvc"
done
measure "lint 100000 replaced exit keys" 1 lint "$work/keys.lvc"
measure "lint 100000 unknown keys" 1 lint "$work/unknown.lvc"
measure "lint 2500 bound parameters" 1 lint "$work/params_2500.lvc"
measure "explain 2500 bound parameters" 0 explain "$work/params_2500.lvc"
measure "parse 100000 nested parentheses" 0 parse "$work/nested.lvc"
measure "lint 100000 nested parentheses" 1 lint "$work/nested.lvc"
measure "explain 100000 nested parentheses around an or" 0 explain "$work/nested_or.lvc"
measure "backtest 100000 nested parentheses" 0 backtest "$work/nested.lvc" \
  --bars "$(dirname "$0")/../src/bin/lorvic/testdata/bars.csv"
measure "sweep 128 parameters, universe 10^7, 0:2" 0 sweep --universe 10000000 --range 0:2 \
  "$work/params_128.lvc"
exit "$over"
