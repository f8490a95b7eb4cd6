#!/bin/sh
# lorvic backtest of a run whose trade log sits on an exact tie that a fused
# multiply-add breaks (testdata/full_precision/make_inputs.py), compared byte
# for byte with the committed output: the trade log prints unrounded prices
# and returns, so it shows what the rounded metrics hide. The tool's own
# "analysis" member (first in canonical order, no nested objects) is taken
# off: every member the engine computes must match the golden unchanged.
# Usage: full_precision_test.sh LORVIC TESTDATA_DIR
set -eu
lorvic=$1
dir=$2
out=$(mktemp)
trap 'rm -f "$out" "$out.full"' EXIT
"$lorvic" backtest "$dir/ties.lvc" --bars "$dir/bars.csv" --fee-bps 0 --quiet >"$out.full"
grep -q '^{"analysis":{[^{}]*},"asset":' "$out.full" || {
  echo "lorvic backtest output does not start with its analysis member" >&2
  exit 1
}
sed 's/^{"analysis":{[^{}]*},/{/' "$out.full" >"$out"
rm -f "$out.full"
if ! cmp -s "$out" "$dir/ties.golden.json"; then
  echo "lorvic backtest output differs from $dir/ties.golden.json" >&2
  echo "expected:" >&2
  cat "$dir/ties.golden.json" >&2
  echo "got:" >&2
  cat "$out" >&2
  exit 1
fi
echo "full-precision output matches $dir/ties.golden.json"
