#!/usr/bin/env bash
# scripts/fuzz-seed.sh TARGET DIR: fills DIR with the seed inputs of a fuzz
# target: its committed corpus (fuzz/corpus/TARGET/, regression inputs
# included) and the pinned requests or contract, or the golden round result
# and verdict, which are copied at run time because they change whenever the
# pinned data is regenerated. Existing files in DIR are kept.
set -euo pipefail
cd "$(dirname "$0")/.."

name=$1
dir=$2
mkdir -p "$dir"
if [[ -d fuzz/corpus/$name ]]; then cp -Rn "fuzz/corpus/$name/." "$dir/"; fi
case $name in
  pipeline_fuzz | json_reader_fuzz)
    for f in pinned/requests/slice-*.json; do
      if [[ -f $f ]]; then cp "$f" "$dir/pinned-$(basename "$f" .json)"; fi
    done
    ;;
  verdict_fuzz)
    # The golden round result and its verdict, whichever the pinned data gives.
    for f in src/bin/vantrel-torvo-grid-merge/tests/testdata/{round-result,verdict}.json; do
      if [[ -f $f ]]; then cp "$f" "$dir/golden-$(basename "$f" .json)"; fi
    done
    ;;
  parser_fuzz | backtest_fuzz)
    if [[ -f pinned/contract.lorvic ]]; then cp pinned/contract.lorvic "$dir/pinned-contract"; fi
    ;;
esac
