#!/usr/bin/env bash
# Longer fuzzing: scripts/fuzz-long.sh SECONDS [TARGET...]
# Builds the libFuzzer targets and runs the given ones (all by default) in
# parallel for SECONDS each. Each target keeps its growing corpus in
# fuzz/corpus-work/<target>/ (git-ignored), seeded by scripts/fuzz-seed.sh;
# logs and reproducers go to fuzz/corpus-work/. To fold new inputs back into
# the committed seeds in minimised form:
#   build-fuzz/fuzz/<target> -merge=1 fuzz/corpus/<target> fuzz/corpus-work/<target>
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 1 || ! $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
build=${FUZZ_BUILD_DIR:-build-fuzz}
bash scripts/fuzz-build.sh
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
if [[ -n $symbolizer ]]; then export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}; fi

names=("$@")
if ((${#names[@]} == 0)); then
  for src in fuzz/*_fuzz.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
work=fuzz/corpus-work
pids=()
for name in "${names[@]}"; do
  bash scripts/fuzz-seed.sh "$name" "$work/$name"
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$name-" "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$name.log")
    echo "$name: ok, ${rate:-?} exec/s, corpus $(find "$work/$name" -type f | wc -l) files"
  else
    echo "$name: FINDING, see $work/$name.log and $work/$name-*"
    status=1
  fi
done
exit "$status"
