#!/usr/bin/env bash
# lorvic-fanout.sh: one `lorvic run` sweep as K shards, on this machine with
# GNU parallel, on other machines over ssh, or as a Slurm job array; the shards
# are merged, the merged result verified, and printed exactly as the unsharded
# `lorvic run SCRIPT --bars BARS --universe UNIVERSE [OPTIONS]` prints it.
#
# Usage: scripts/lorvic-fanout.sh --engine parallel|ssh|slurm --shards K
#            [OPTIONS] SCRIPT BARS UNIVERSE
#
# UNIVERSE is a count of candidates or `all` (the whole grid, as for run).
#
# Options of `lorvic run`, with its meaning and the same output:
#   --format json|table|csv   json (default), table or csv
#   --top N            table and csv: only the N best candidates, best first
#   --quiet            no warnings of what `lorvic lint` finds, no advice
#   --range S:E        only candidates S..E-1 of the universe (default all)
#   --fee-bps F        fee per side in basis points (default 0)
#   --jobs N           worker threads of each shard and of the check
#   --sort, --unordered, --columns NAMES, --date-format FORMAT,
#   --epoch-unit s|ms|us|ns   how the bars are read (see `lorvic run --help`).
#                      --columns always (the shards and the check read a copy
#                      headed by those names); the others only when this lorvic's
#                      `verify` reads bars the same way, since every merged
#                      result is checked against the bars, else refused
#   --objective NAME   what the best is chosen by, with every candidate's
#                      statistics in the JSON
#   --pbo[=S]          the probability of backtest overfitting over S blocks
#                      (default 16), JSON only: the shards' block sums merge into
#                      the unsharded bytes
#   --holdout N|P%, --holdout-all, --bars-list, --across
#                      refused: `lorvic merge` does not yet put shards with a
#                      holdout together, and the fan-out runs one bars file;
#                      `lorvic run` on one machine takes them and uses every core
#
# Options of the fan-out:
#   --engine E         parallel: GNU parallel on this machine; ssh: over ssh to
#                      --hosts; slurm: a job array of the Slurm cluster
#   --shards K         the number of shards (at most the candidates)
#   --hosts LIST       ssh: comma-separated [SLOTS/]DESTINATION ("4/node1,8/node2",
#                      1 slot when not given); each shard job sends the lorvic
#                      binary, the script and the bars over its one connection and
#                      gets its shard back on it. PARALLEL_SSH is the ssh command
#                      ("ssh -F CONFIG").
#   --lorvic PATH      the lorvic binary (default: $LORVIC, else lorvic on PATH)
#   --sample K|all     candidates verify re-runs besides the best (default 16)
#   --timeout S        each shard's limit (default 3600); this machine stops a
#                      shard job that outlives it by more than the room for
#                      connecting and shipping (ssh: --host-timeout + 30 s)
#   --overall S        the whole run's limit (default: the shards' limits for as
#                      many rounds of jobs as the slots need, once more per retry,
#                      + 120 s)
#   --host-timeout S   ssh: a host silent this long is lost (default 45;
#                      keep-alives and the connect time-out, unless the ssh
#                      configuration sets them)
#   --retries N        ssh: runs again, on another host, a shard whose host was
#                      lost, refused it or had no room for it (default 1, 0 with
#                      one host); a shard that failed by itself is not run again
#   --workdir DIR      the folder of the shards (kept); Slurm: one the nodes share
#                      (checked on a node before the array is submitted; default a
#                      new folder under the current one). Shards are collected as
#                      shard-N.json.part and take their names shard-N.json (and
#                      the result merged.json) only once merged and verified;
#                      after a failure they are in DIR/failed/
#   -h, --help         this help
#
# Before any shard starts, candidate 0 is run here once with the user's own
# files: a script or bars file that cannot be read fails at once, with run's
# own message, and run's warnings are printed once, naming SCRIPT; the shards
# themselves run quietly. On a terminal (stderr) a line shows the shards done
# of the total and the time since they started. With --engine parallel the
# fan-out says once that a plain `lorvic run` on one machine already uses
# every core and is usually faster (not with --quiet).
#
# Output: the unsharded run's bytes on stdout; on stderr the verify line
# ("lorvic-fanout: verified: ...") and any warnings.
# Exit status: 0 when the merged result verified and was printed, 1 otherwise
# (a usage error, a line "lorvic-fanout: shard N (A:B) ..." per failed shard
# naming its host, a refused merge or verification, a failed write); 130/143
# when interrupted.
#
# Example:
#   scripts/lorvic-fanout.sh --engine ssh --hosts 8/node1,8/node2 --shards 16 \
#       --format csv --top 20 strategy.lvc bars.csv all > best.csv
set -euo pipefail

help() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
  exit 0
}
usage() {
  echo "usage: lorvic-fanout.sh --engine parallel|ssh|slurm --shards K [OPTIONS] SCRIPT BARS UNIVERSE" >&2
  echo "(lorvic-fanout.sh --help lists the options)" >&2
  exit 1
}
die() {
  echo "lorvic-fanout: $*" >&2
  exit 1
}

engine= shards= hosts= lorvic=${LORVIC:-} fee= jobs= format=json sample= workdir=
timeout_s=3600 overall= retries= host_timeout=45 top= quiet=0 range= columns=
objective= pbo=
# How the bars are read: the first run here reads the user's file with all of
# these; the shards and verify read the copy with all but --columns (the copy
# starts with those names as its header line instead).
reading=() copy_reading=()
positional=()
while (($#)); do
  case $1 in
    --engine) engine=${2:-}; shift 2 ;;
    --shards) shards=${2:-}; shift 2 ;;
    --hosts) hosts=${2:-}; shift 2 ;;
    --lorvic) lorvic=${2:-}; shift 2 ;;
    --fee-bps) fee=${2:-}; shift 2 ;;
    --jobs) jobs=${2:-}; shift 2 ;;
    --format) format=${2:-}; shift 2 ;;
    --sample) sample=${2:-}; shift 2 ;;
    --workdir) workdir=${2:-}; shift 2 ;;
    --timeout) timeout_s=${2:-}; shift 2 ;;
    --overall) overall=${2:-}; shift 2 ;;
    --retries) retries=${2:-}; shift 2 ;;
    --host-timeout) host_timeout=${2:-}; shift 2 ;;
    --top) top=${2:-}; shift 2 ;;
    --range) range=${2:-}; shift 2 ;;
    --quiet) quiet=1; shift ;;
    --sort | --unordered) reading+=("$1"); shift ;;
    --columns) columns=${2:-}; reading+=("$1" "$columns"); shift 2 ;;
    --date-format | --epoch-unit)
      (($# >= 2)) || die "$1 needs a value"
      reading+=("$1" "$2"); shift 2 ;;
    --objective) objective=${2:-}; shift 2 ;;
    --pbo) pbo=16; shift ;;
    --pbo=*) pbo=${1#--pbo=}; shift ;;
    --holdout | --holdout-all)
      die "$1: lorvic merge does not yet put shards with a holdout together; \`lorvic run\` on one machine takes $1 and uses every core" ;;
    --bars-list | --across)
      die "$1: the fan-out runs one bars file; \`lorvic run\` on one machine takes $1 and uses every core" ;;
    -h | --help) help ;;
    --) shift; positional+=("$@"); break ;;
    -*) die "unknown option $1" ;;
    *) positional+=("$1"); shift ;;
  esac
done
((${#positional[@]} == 3)) || usage
script=${positional[0]} bars=${positional[1]} universe=${positional[2]}
[[ $engine =~ ^(parallel|ssh|slurm)$ ]] || die "--engine must be parallel, ssh or slurm"
[[ $shards =~ ^[1-9][0-9]*$ ]] || die "--shards must be a positive integer"
[[ $universe == all || $universe =~ ^[0-9]+$ ]] || die "UNIVERSE must be an unsigned integer or all"
[[ $format =~ ^(json|table|csv)$ ]] || die "--format must be json, table or csv"
[[ -z $objective || $objective =~ ^(score|sharpe|return|profit_factor)$ ]] ||
  die "--objective must be score, sharpe, return or profit_factor"
[[ -z $pbo || $pbo =~ ^[0-9]+$ ]] || die "--pbo must be an even number of blocks"
[[ -z $pbo || $format == json ]] || die "--pbo writes its result in the JSON document only"
[[ -z $top || $top =~ ^[1-9][0-9]*$ ]] || die "--top must be a positive integer"
[[ -z $top || $format != json ]] ||
  die "--top applies to --format table and csv; the JSON result keeps every candidate"
[[ -z $range || $range =~ ^[0-9]+:[0-9]+$ ]] || die "--range must be START:END"
[[ -z $jobs || $jobs =~ ^[1-9][0-9]*$ ]] || die "--jobs must be a positive integer"
for limit in "$timeout_s" "$host_timeout" "${overall:-1}"; do
  [[ $limit =~ ^[1-9][0-9]*$ ]] || die "--timeout, --overall and --host-timeout take whole seconds"
done
[[ -z $retries || $retries =~ ^[0-9]+$ ]] || die "--retries must be a whole number"
# Every value that reaches a shard's command line is checked to be a plain
# number: the line is run by a shell, possibly on another machine.
[[ -z $fee || $fee =~ ^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$ ]] ||
  die "--fee-bps must be a decimal number"
[[ -z $sample || $sample == all || $sample =~ ^[0-9]+$ ]] || die "--sample must be a count or all"
# The reading options' values are quoted below; these characters keep them
# plain words inside single quotes for every shell on the way.
for ((k = 0; k < ${#reading[@]}; k++)); do
  case ${reading[k]} in
    --columns) [[ ${reading[k + 1]} =~ ^[A-Za-z0-9_,]+$ ]] || die "--columns takes names, letters, digits and _ between commas" ;;
    --date-format) [[ ${reading[k + 1]} =~ ^[A-Za-z0-9%/:.,\ _+-]+$ ]] || die "--date-format takes letters, digits, %, spaces and / : . , _ + -" ;;
    --epoch-unit) [[ ${reading[k + 1]} =~ ^(s|ms|us|ns)$ ]] || die "--epoch-unit must be s, ms, us or ns" ;;
  esac
done
host_specs=()
if [[ $engine == ssh ]]; then
  [[ -n $hosts ]] || die "--engine ssh needs --hosts"
  IFS=',' read -r -a host_specs <<<"$hosts"
  # Destinations only: nothing that ssh would read as one of its options.
  for spec in "${host_specs[@]}"; do
    [[ $spec =~ ^([1-9][0-9]*/)?[][A-Za-z0-9_.@%:][][A-Za-z0-9_.@%:-]*$ ]] ||
      die "--hosts: '$spec' is not [SLOTS/]an ssh destination"
  done
fi
[[ -r $script ]] || die "cannot read $script"
[[ -r $bars ]] || die "cannot read $bars"
if [[ -z $lorvic ]]; then lorvic=$(command -v lorvic) || die "no lorvic binary: give --lorvic"; fi
[[ -x $lorvic ]] || die "$lorvic is not executable"
lorvic=$(cd "$(dirname "$lorvic")" && pwd)/$(basename "$lorvic")
# Every merged result is verified, so bars read in a way verify cannot read
# them could not be checked: refused before anything runs.
for ((k = 0; k < ${#reading[@]}; k++)); do
  if [[ ${reading[k]} == --columns ]]; then
    k=$((k + 1))
  else
    copy_reading+=("${reading[k]}")
  fi
done
verify_help=$("$lorvic" verify --help 2>&1 || true)
for word in "${copy_reading[@]}"; do
  [[ $word != --* ]] || grep -q -- "$word\b" <<<"$verify_help" ||
    die "$word: this lorvic's verify does not read bars that way, so the merged result could not be checked; \`lorvic run\` on one machine takes $word and uses every core"
done
if [[ $universe == all ]]; then
  # The same count run takes for `all`.
  universe=$("$lorvic" sweep "$script" --count) || die "cannot count the grid of $script"
fi
((universe > 0)) || die "UNIVERSE must be at least 1"
first=0 end=$universe
if [[ -n $range ]]; then
  first=${range%:*} end=${range#*:}
  ((first < end && end <= universe)) || die "--range $range is not a non-empty part of [0, $universe)"
fi
count=$((end - first))
((shards <= count)) || shards=$count
quiet_arg=()
((quiet)) && quiet_arg=(--quiet)
common=(--universe "$universe" "${quiet_arg[@]}" "${reading[@]}")
[[ -n $fee ]] && common+=(--fee-bps "$fee")
# What the shards compute besides the summaries; merge and verify read it
# from the shards themselves.
figures=()
[[ -n $objective ]] && figures+=(--objective "$objective")
[[ -n $pbo ]] && figures+=("--pbo=$pbo")
common+=("${figures[@]}")
if [[ -z $retries ]]; then
  retries=0
  ((${#host_specs[@]} < 2)) || retries=1
fi
# The slots the shards share, for the default overall limit.
slots=$shards
if [[ $engine == ssh ]]; then
  slots=0
  for spec in "${host_specs[@]}"; do
    [[ $spec =~ ^([0-9]+)/ ]] && slots=$((slots + BASH_REMATCH[1])) || slots=$((slots + 1))
  done
fi
rounds=$(((shards + slots - 1) / slots))
[[ -n $overall ]] || overall=$((rounds * (retries + 1) * (timeout_s + host_timeout + 30) + 120))

# The shards' ranges: K nearly equal, contiguous pieces of the range.
ranges=()
for ((k = 0; k < shards; k++)); do
  ranges+=("$((first + k * count / shards)):$((first + (k + 1) * count / shards))")
done

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=fanout-lib.sh
source "$here/fanout-lib.sh"
write_failed() { die "write failed: $1"; }
if [[ -n $workdir ]]; then
  message=$(mkdir -p "$workdir" 2>&1) || write_failed "cannot make $workdir ($(fanout_errno "$message"))"
  work=$(cd "$workdir" && pwd)
  keep=1
elif [[ $engine == slurm ]]; then
  work=$(mktemp -d "$PWD/lorvic-fanout.XXXXXX") || write_failed "cannot make a folder in $PWD"
  keep=0
else
  work=$(mktemp -d) || write_failed "cannot make a temporary folder"
  keep=0
fi
# Nothing of an earlier run may pass for this one.
rm -rf "$work"/shard-*.json "$work"/shard-*.json.part "$work/merged.json" "$work/failed" "$work/.jobs"
slurm_job=
finished=0
cleanup() {
  local status=$? k
  [[ -z ${progress_pid:-} ]] || { kill "$progress_pid" 2>/dev/null; wait "$progress_pid" 2>/dev/null; echo >&2; }
  fanout_group_stop
  if [[ -n $slurm_job ]]; then scancel "$slurm_job" 2>/dev/null || true; fi
  if ((!finished && keep)); then
    # Whatever a failed run collected is kept for inspection, under no final name.
    mkdir -p "$work/failed" 2>/dev/null
    for k in "$work"/shard-*.json.part "$work"/shard-*.json "$work/merged.json"; do
      [[ -e $k ]] && mv "$k" "$work/failed/" 2>/dev/null
    done
    rmdir "$work/failed" 2>/dev/null
  fi
  ((keep)) || rm -rf "$work"
  rm -rf "$work/.jobs"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Every engine runs the same files under the same names: a copy of the
# binary, the script and the bars in one folder (the copies hash and
# fingerprint like the originals).
for copy in "lorvic:$lorvic" "script.lvc:$script" "bars:$bars"; do
  message=$(cp "${copy#*:}" "$work/${copy%%:*}" 2>&1) ||
    write_failed "cannot copy ${copy#*:} into $work ($(fanout_errno "$message"))"
done
if [[ -n $columns ]]; then
  # The names as a header line read as --columns does (verify checks that
  # the copy's bars fingerprint as the original's).
  { echo "$columns" && cat "$bars"; } >"$work/bars" || write_failed "cannot write $work/bars"
fi
extra=()
[[ -n $fee ]] && extra+=(--fee-bps "$fee")
[[ -n $jobs ]] && extra+=(--jobs "$jobs")
extra+=("${figures[@]}")
quoted_reading=
for word in "${copy_reading[@]}"; do quoted_reading+=" '$word'"; done
# Warnings come once from the first run below, naming the user's files.
run_args="run script.lvc --bars bars --universe $universe --quiet ${extra[*]}$quoted_reading"
printf '%s\n' "${ranges[@]}" >"$work/ranges" || write_failed "cannot write in $work"
mkdir -p "$work/.jobs"
# One candidate here first, on the user's own files: what cannot be read
# fails once with run's own words, and run's warnings are printed once.
status=0
"$lorvic" run "$script" --bars "$bars" "${common[@]}" --jobs 1 --range "$first:$((first + 1))" \
  >"$work/.jobs/first.out" 2>"$work/.jobs/first.err" || status=$?
cat "$work/.jobs/first.err" >&2
((status == 0)) || exit 1
if [[ $engine == parallel ]] && ((!quiet)); then
  echo "lorvic-fanout: on one machine a plain \`lorvic run\` already uses every core and is usually faster (no shards each reading the bars, no merge, no check)" >&2
fi
# Marks every process of this run (see fanout_group_run); unique, since the
# watchdog of a run that just ended may still stop what carries its mark and
# the next run can use the same work folder.
FANOUT_RUN=$work/.jobs:$$:$(od -An -N8 -tx8 /dev/urandom | tr -d " ")
export FANOUT_RUN

fanout_job_name() { echo "shard $(($1 + 1)) (${ranges[$1]})"; }

# Each shard's verdict: .jobs/shard-K.status ("EXIT" once the shard ended by
# itself there), .host, .err, or .lost (its line printed already).
run_parallel() {
  export PARALLEL_HOME=$work/.jobs/parallel-home
  mkdir -p "$PARALLEL_HOME"
  cd "$work"
  timeout -k 5 "$overall" parallel --will-cite --halt never -j "$shards" \
    "timeout --foreground -k 5 $timeout_s ./lorvic $run_args --range {} > shard-{#}.json.part" \
    "2> .jobs/shard-{#}.err; echo \$? > .jobs/shard-{#}.status" :::: ranges || true
}

run_ssh() {
  local k
  fanout_ssh_setup lorvic-fanout "$host_timeout" "${host_specs[@]}"
  for ((k = 0; k < shards; k++)); do
    mkdir "$work/.jobs/ship-$k"
    ln -s "$work/lorvic" "$work/script.lvc" "$work/bars" "$work/.jobs/ship-$k/"
    echo "./lorvic $run_args --range ${ranges[k]}" >"$work/.jobs/ship-$k/job.sh"
  done
  fanout_ssh_run "$work/.jobs" "$timeout_s" "$retries" "$overall" "$shards"
  for ((k = 0; k < shards; k++)); do
    local base=$work/.jobs/shard-$((k + 1))
    echo "${FANOUT_HOST[k]:-}" >"$base.host"
    case ${FANOUT_RESULT[k]:-} in
      exit\ *)
        mv "$work/.jobs/job-$k.out" "$work/shard-$((k + 1)).json.part"
        grep -v '^@fanout ' "$work/.jobs/job-$k.err" >"$base.err" || true
        echo "${FANOUT_RESULT[k]#exit }" >"$base.status"
        ;;
      write\ *) echo "${FANOUT_RESULT[k]#write }" >"$base.write-failed" ;;
      *) : >"$base.lost" ;;
    esac
  done
}

run_slurm() {
  if [[ -z ${SLURM_CONF:-} && ! -r /etc/slurm/slurm.conf ]]; then
    die "no Slurm configuration: set SLURM_CONF"
  fi
  fanout_slurm_check lorvic-fanout $((host_timeout + 30)) "$work/.jobs/shared-check" \
    "$work/lorvic" "$work/bars" || exit 1
  cat >"$work/.jobs/shard.sbatch" <<JOB || write_failed "cannot write in $work"
#!/usr/bin/env bash
k=\$((SLURM_ARRAY_TASK_ID + 1))
cd "$work" || exit 2
range=\$(sed -n "\${k}p" ranges)
timeout -k 5 $timeout_s ./lorvic $run_args --range "\$range" > "shard-\$k.json.part" 2> ".jobs/shard-\$k.err"
status=\$?
echo "\$status" > ".jobs/shard-\$k.status"
exit "\$status"
JOB
  local submitted
  submitted=$(sbatch --parsable --array="0-$((shards - 1))" --job-name=lorvic-fanout \
    --chdir="$work" --output="$work/.jobs/slurm-%a.log" \
    --time=$(((timeout_s + 59) / 60 + 1)) "$work/.jobs/shard.sbatch") ||
    die "sbatch refused the array"
  slurm_job=${submitted%%;*}
  local deadline=$((SECONDS + overall)) task node
  while [[ -n $(squeue -h -j "$slurm_job" -o %i 2>/dev/null) ]]; do
    if ((SECONDS >= deadline)); then
      echo "lorvic-fanout: slurm job $slurm_job did not finish in $overall s; cancelled" >&2
      break
    fi
    squeue -h -j "$slurm_job" -t all -o '%K %N' 2>/dev/null |
      while read -r task node; do
        [[ $task =~ ^[0-9]+$ && -n $node ]] && echo "$node" >"$work/.jobs/shard-$((task + 1)).host"
      done
    sleep 0.5
  done
  scancel "$slurm_job" 2>/dev/null || true
}

# Shards that ended, from the files their jobs leave behind.
shards_done() {
  local n=0 f
  if [[ $engine == ssh ]]; then
    for f in "$work"/.jobs/job-*.err; do
      [[ -e $f && $(tail -n 1 "$f" 2>/dev/null) == @fanout\ status\ * ]] && n=$((n + 1))
    done
  else
    for f in "$work"/.jobs/shard-*.status; do [[ -s $f ]] && n=$((n + 1)); done
  fi
  echo "$n"
}
progress_line() {
  local t=$((SECONDS - progress_start))
  printf '\rlorvic-fanout: %d/%d shards done, %d:%02d elapsed\033[K' "$(shards_done)" "$shards" \
    $((t / 60)) $((t % 60)) >&2
}
# On a terminal only: redrawn in place every second while the shards run.
progress_pid=
progress_start=$SECONDS
if [[ -t 2 ]]; then
  (
    trap 'exit 0' TERM
    while :; do
      progress_line
      sleep 1
    done
  ) &
  progress_pid=$!
fi
status=0
fanout_group_run "run_$engine" || status=$?
if [[ -n $progress_pid ]]; then
  kill "$progress_pid" 2>/dev/null || true
  wait "$progress_pid" 2>/dev/null || true
  progress_pid=
  progress_line
  echo >&2
fi
((status == 0)) || exit 1

failed=0
for ((k = 1; k <= shards; k++)); do
  base=$work/.jobs/shard-$k
  name="shard $k (${ranges[k - 1]})"
  host=$(cat "$base.host" 2>/dev/null || true)
  on=${host:+ on $host}
  reason=""
  if [[ -e $base.lost ]]; then
    failed=1
    continue
  elif [[ -e $base.write-failed ]]; then
    reason="could not be written here: $(<"$base.write-failed")"
  elif [[ ! -s $base.status ]]; then
    if ! message=$( { echo probe >"$work/.jobs/probe"; } 2>&1); then
      write_failed "cannot write in $work ($(fanout_errno "$message"))"
    fi
    reason="no exit status came back (lost or killed before it ended)"
    log=$work/.jobs/slurm-$((k - 1)).log
    [[ ! -s $log ]] || reason+=": $(grep -v '^[[:space:]]*$' "$log" | tail -n 1 | head -c 300)"
  else
    s=$(<"$base.status")
    case $s in
      0) [[ -s $work/shard-$k.json.part ]] || reason="exited 0 without a result" ;;
      124) reason="timed out after $timeout_s s" ;;
      137) reason="killed (SIGKILL)" ;;
      *) if ((s > 128)); then reason="killed by signal $((s - 128))"; else reason="failed with exit status $s"; fi ;;
    esac
    if [[ -n $reason && -s $base.err ]]; then
      reason+=": $(grep -v '^[[:space:]]*$' "$base.err" | tail -n 1 | head -c 300)"
    fi
  fi
  if [[ -n $reason ]]; then
    failed=1
    echo "lorvic-fanout: $name $reason$on" >&2
  fi
done
((failed == 0)) || die "no merged result"

shard_files=()
for ((k = 1; k <= shards; k++)); do shard_files+=("$work/shard-$k.json.part"); done
set +e
captured=$( { "$lorvic" merge "${shard_files[@]}" 2>&3 | cat >"$work/merged.json.part"
  echo "statuses ${PIPESTATUS[0]} ${PIPESTATUS[1]}"; } 3>&2 2>&1)
set -e
read -r -a statuses <<<"$(sed -n 's/^statuses //p' <<<"$captured")"
((statuses[1] == 0)) || write_failed "cannot write $work/merged.json.part ($(fanout_errno "$(grep -v '^statuses ' <<<"$captured" | head -n 1)"))"
((statuses[0] == 0)) || die "the merge refused the shards"
verify_bars=$bars
[[ -z $columns ]] || verify_bars=$work/bars
verify_args=(verify "$work/merged.json.part" --script "$script" --bars "$verify_bars" "${copy_reading[@]}")
[[ -n $sample ]] && verify_args+=(--sample "$sample")
[[ -n $jobs ]] && verify_args+=(--jobs "$jobs")
if ! "$lorvic" "${verify_args[@]}" >"$work/.jobs/verify.txt"; then
  cat "$work/.jobs/verify.txt" >&2
  die "the merged result did not verify"
fi
[[ -s $work/.jobs/verify.txt ]] || write_failed "cannot write $work/.jobs/verify.txt"
sed 's/^/lorvic-fanout: /' "$work/.jobs/verify.txt" >&2
trap '' PIPE
top_arg=()
[[ -n $top ]] && top_arg=(--top "$top")
case $format in
  table)
    "$lorvic" merge --format table "${top_arg[@]}" "${shard_files[@]}" ||
      die "write failed: cannot print the table"
    ;;
  csv)
    "$lorvic" merge --format csv "${top_arg[@]}" --script "$script" "${shard_files[@]}" ||
      die "write failed: cannot print the CSV"
    ;;
  *) cat "$work/merged.json.part" || die "write failed: cannot print the merged result" ;;
esac
# Merged, verified and printed: the files take their names.
for ((k = 1; k <= shards; k++)); do mv "$work/shard-$k.json.part" "$work/shard-$k.json"; done
mv "$work/merged.json.part" "$work/merged.json"
finished=1
