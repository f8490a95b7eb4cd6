#!/usr/bin/env bash
# Runs the slice runner on the three pinned requests and requires each
# response, without its "diagnostics" member, to be byte-identical to the
# golden receipt file; then the verdict program beside it (when built) on
# the golden round result, byte-identical to the golden verdict. Anything after PROGRAM is a command that runs it
# (an emulator), e.g.  qemu-aarch64-static -cpu cortex-a53
# Usage: check-receipts.sh PROGRAM [RUNNER ARGS...]
set -euo pipefail
program=$1
shift
# A path given relative to the caller's folder still names the same file.
[[ $program == */* ]] && program=$(realpath -- "$program")
cd "$(dirname "$0")/.."
golden=src/bin/vantrel-torvo-grid-slice-v1/tests/testdata
label=${*:-native}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for slice in 0 1 2; do
  if ! "$@" "$program" <"pinned/requests/slice-$slice.json" >"$tmp/response" 2>"$tmp/stderr"; then
    echo "slice $slice ($label): the program failed:" >&2
    cat "$tmp/stderr" >&2
    exit 1
  fi
  # The response is canonical JSON, keys sorted: "diagnostics" (two numbers,
  # the only member that varies between runs) comes first.
  sed -E '1s/^\{"diagnostics":\{[^{}]*\},/{/' "$tmp/response" >"$tmp/receipt"
  if ! cmp "$tmp/receipt" "$golden/receipt-slice-$slice.json" >&2; then
    echo "slice $slice ($label): response differs from $golden/receipt-slice-$slice.json" >&2
    exit 1
  fi
  echo "slice $slice ($label): byte-identical to $golden/receipt-slice-$slice.json"
done

# The holdout verdict of the golden round result, by the verdict program of
# the same build, must be the golden verdict.
rounds=src/bin/vantrel-torvo-grid-merge/tests/testdata
judge=$(dirname "$program")/../vantrel-torvo-grid-verdict/vantrel-torvo-grid-verdict
if [[ ! -x $judge ]]; then
  echo "verdict ($label): not checked, $judge is not built"
  exit 0
fi
if ! "$@" "$judge" "$rounds/round-result.json" >"$tmp/verdict" 2>"$tmp/stderr"; then
  echo "verdict ($label): the verdict program failed:" >&2
  cat "$tmp/stderr" >&2
  exit 1
fi
if ! cmp "$tmp/verdict" "$rounds/verdict.json" >&2; then
  echo "verdict ($label): differs from $rounds/verdict.json" >&2
  exit 1
fi
echo "verdict ($label): byte-identical to $rounds/verdict.json"
