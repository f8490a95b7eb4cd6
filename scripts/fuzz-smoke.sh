#!/usr/bin/env bash
# Short fuzz run for CI: builds the libFuzzer targets, then runs each one for
# a bounded time (default 15 s, or $1) with a fixed seed on a copy of its
# seed corpus (scripts/fuzz-seed.sh), so the committed corpus is never
# modified. The seeds include the regression inputs of earlier findings,
# which run first. Exits non-zero
# on any crash, sanitizer report, leak or timeout; the reproducer is kept in
# ${FUZZ_BUILD_DIR:-build-fuzz}/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-15}
build=${FUZZ_BUILD_DIR:-build-fuzz}
bash scripts/fuzz-build.sh
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
if [[ -n $symbolizer ]]; then export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/findings"
status=0
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  bash scripts/fuzz-seed.sh "$name" "$work/$name"
  log="$work/$name.log"
  if "$build/fuzz/$name" -max_total_time="$seconds" -seed=1 -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/findings/$name-" "$work/$name" >"$log" 2>&1; then
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "$name: ok, ${rate:-?} exec/s, corpus $(find "$work/$name" -type f | wc -l) files"
  else
    echo "$name: FINDING (reproducer under $build/findings/)"
    tail -n 40 "$log"
    status=1
  fi
done
exit "$status"
