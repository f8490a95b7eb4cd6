#!/usr/bin/env bash
# The pinned contract's sweep through `lorvic run` on generated bars: wall
# time and peak memory with --jobs 1 and with the default (every usable
# processor), the speed-up, --jobs 1 through the plain bar loop the
# held-position loop replaced (the hidden --plain-loop) taking turns with
# them, the single-core time of the per-candidate recomputation of the
# indicator series (--per-candidate-series) against the shared series, and
# a check that all of them print the same bytes.
#
#   bench/lorvic_sweep.sh BUILD [CANDIDATES [BARS [ROUNDS]]]   (default 10000 100000 5)
#
# --jobs 1, --jobs 1 --plain-loop and the default take turns ROUNDS times
# and their medians are compared, so that a moment of load on a shared
# machine moves one round, not the figure. When BUILD has bench/ceiling_bench, the script also prints
# what the machine itself gave in the same minutes: how much faster every
# processor together ran a fixed loop in registers than one processor did,
# the most any program could gain from them then, and the share of processor
# time the hypervisor took away (steal) while the default runs ran.
#
# With BASELINE=OTHER_BUILD, that build's lorvic takes its turns too (--jobs 1
# and the default, each right after this build's), its output must be the
# same bytes, and its medians and speed-up are printed below this build's:
# before and after from the same minutes.
set -euo pipefail
export LC_ALL=C # a decimal point in $EPOCHREALTIME and awk
build=${1:?usage: lorvic_sweep.sh BUILD [CANDIDATES [BARS [ROUNDS]]]}
candidates=${2:-10000}
bar_count=${3:-100000}
rounds=${4:-5}
here=$(cd "$(dirname "$0")" && pwd)
lorvic=$build/src/bin/lorvic/lorvic
ceiling=$build/bench/ceiling_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/make_bars.py" "$bar_count" "$work/bars.csv"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); processors: $(nproc)"
echo "sweep: pinned/contract.lorvic, $candidates candidates over $bar_count bars, $rounds rounds"

# Runs lorvic run with extra arguments; prints "WALL_S PEAK_KB". The wall
# time is read to the microsecond around the run (time's own is in
# hundredths, too coarse for an all-core run of a tenth of a second).
# LORVIC names another executable to run.
measure() {
  local out=$1
  shift
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$work/time" "${LORVIC:-$lorvic}" run "$here/../pinned/contract.lorvic" \
    --bars "$work/bars.csv" --universe "$candidates" "$@" >"$out"
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" -v kb="$(cat "$work/time")" 'BEGIN { printf "%.4f %s\n", b - a, kb }'
}

# The steal and total ticks of /proc/stat's cpu line.
ticks() { awk '/^cpu / { t = 0; for (k = 2; k <= NF; ++k) t += $k; print $9, t }' /proc/stat; }

steal_ticks=0
all_ticks=0
for ((r = 0; r < rounds; ++r)); do
  measure "$work/one.json" --jobs 1 >>"$work/one.times"
  if [[ -n ${BASELINE:-} ]]; then
    LORVIC=$BASELINE/src/bin/lorvic/lorvic measure "$work/base.json" --jobs 1 >>"$work/base_one.times"
    cmp -s "$work/one.json" "$work/base.json" || { echo "FAIL: the baseline prints other bytes"; exit 1; }
  fi
  measure "$work/plain.json" --jobs 1 --plain-loop >>"$work/plain.times"
  cmp -s "$work/one.json" "$work/plain.json" || {
    echo "FAIL: the held-position loop and the plain loop differ"
    exit 1
  }
  read -r s0 t0 < <(ticks)
  measure "$work/all.json" >>"$work/all.times"
  read -r s1 t1 < <(ticks)
  steal_ticks=$((steal_ticks + s1 - s0))
  all_ticks=$((all_ticks + t1 - t0))
  cmp -s "$work/one.json" "$work/all.json" || { echo "FAIL: --jobs 1 and the default differ"; exit 1; }
  if [[ -n ${BASELINE:-} ]]; then
    LORVIC=$BASELINE/src/bin/lorvic/lorvic measure "$work/base.json" >>"$work/base_all.times"
    cmp -s "$work/one.json" "$work/base.json" || { echo "FAIL: the baseline prints other bytes"; exit 1; }
  fi
done
read -r own_s own_kb < <(measure "$work/own.json" --jobs 1 --per-candidate-series)
cmp -s "$work/one.json" "$work/own.json" || {
  echo "FAIL: shared and per-candidate series differ"
  exit 1
}

# "MEDIAN MIN MAX PEAK_KB" of a file of "WALL_S PEAK_KB" lines.
summary() {
  sort -n "$1" | awk '{ w[NR] = $1; if ($2 > kb) kb = $2 }
    END { printf "%s %s %s %s\n", (NR % 2 ? w[(NR + 1) / 2] : (w[NR / 2] + w[NR / 2 + 1]) / 2), w[1], w[NR], kb }'
}
read -r one_s one_min one_max one_kb < <(summary "$work/one.times")
read -r all_s all_min all_max all_kb < <(summary "$work/all.times")
read -r plain_s plain_min plain_max plain_kb < <(summary "$work/plain.times")
awk -v a="$one_s" -v b="$all_s" -v c="$own_s" -v ka="$one_kb" -v kb="$all_kb" -v kc="$own_kb" \
  -v a0="$one_min" -v a1="$one_max" -v b0="$all_min" -v b1="$all_max" -v p="$(nproc)" \
  -v d="$plain_s" -v d0="$plain_min" -v d1="$plain_max" -v kd="$plain_kb" \
  -v st="$steal_ticks" -v tt="$all_ticks" 'BEGIN {
  printf "--jobs 1:  %8.3f s  (%.3f to %.3f)  peak %7.1f MiB\n", a, a0, a1, ka / 1024
  printf "--jobs 1 --plain-loop: %8.3f s  (%.3f to %.3f)  peak %7.1f MiB\n", d, d0, d1, kd / 1024
  printf "held-position loop on one core: %8.2f x faster than the plain loop (medians; same bytes)\n",
    (a > 0 ? d / a : 0)
  printf "default:   %8.3f s  (%.3f to %.3f)  peak %7.1f MiB\n", b, b0, b1, kb / 1024
  printf "speed-up:  %8.2f x  (%.2f x the %d processors; medians; same bytes)\n", (b > 0 ? a / b : 0),
    (b > 0 ? a / b / p : 0), p
  printf "steal while the default ran: %.1f%% of processor time\n", (tt > 0 ? 100 * st / tt : 0)
  printf "per-candidate series, --jobs 1: %8.2f s  peak %7.1f MiB\n", c, kc / 1024
  printf "shared series on one core:      %8.2f x faster (same bytes)\n", (a > 0 ? c / a : 0)
}'
sweep=$(awk -v a="$one_s" -v b="$all_s" 'BEGIN { print (b > 0 ? a / b : 0) }')
sweeps="$sweep"
if [[ -n ${BASELINE:-} ]]; then
  read -r bone_s bone_min bone_max bone_kb < <(summary "$work/base_one.times")
  read -r ball_s ball_min ball_max ball_kb < <(summary "$work/base_all.times")
  awk -v a="$bone_s" -v a0="$bone_min" -v a1="$bone_max" -v ka="$bone_kb" -v b="$ball_s" \
    -v b0="$ball_min" -v b1="$ball_max" -v kb="$ball_kb" -v p="$(nproc)" 'BEGIN {
    printf "baseline --jobs 1: %8.3f s  (%.3f to %.3f)  peak %7.1f MiB\n", a, a0, a1, ka / 1024
    printf "baseline default:  %8.3f s  (%.3f to %.3f)  peak %7.1f MiB\n", b, b0, b1, kb / 1024
    printf "baseline speed-up: %8.2f x  (%.2f x the %d processors; medians; same bytes)\n",
      (b > 0 ? a / b : 0), (b > 0 ? a / b / p : 0), p
  }'
  sweeps="$sweep $(awk -v a="$bone_s" -v b="$ball_s" 'BEGIN { print (b > 0 ? a / b : 0) }')"
fi

if [[ -x $ceiling ]]; then
  # Each thread runs the same fixed loop: with T threads the wall time
  # stays that of one thread exactly when T processors deliver T times one.
  # The sweep's speed-up is set beside each of them.
  "$ceiling" --benchmark_filter='BM_Compute(Wide)?/' --benchmark_format=csv 2>/dev/null |
    awk -F, -v p="$(nproc)" -v sweeps="$sweeps" \
      '/^"BM_Compute/ { split($1, name, "/"); key = name[1] "/" name[2]; wall[key] = $3 }
    END {
      for (k in wall) if (k ~ /\/1$/) {
        base = substr(k, 1, length(k) - 1)
        if ((base "0") in wall) {
          machine = p * wall[k] / wall[base "0"]
          n = split(sweeps, sweep, " ")
          printf "machine now, %s: %.2f x one processor on all %d; the sweep: %.2f x, %.2f of it",
            substr(base, 5, length(base) - 5), machine, p, sweep[1], (machine > 0 ? sweep[1] / machine : 0)
          if (n > 1) printf "; the baseline: %.2f x, %.2f of it", sweep[2], (machine > 0 ? sweep[2] / machine : 0)
          printf "\n"
        }
      }
    }' | sort
fi
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
