#!/usr/bin/env bash
# Runs the three slices of the pinned round on one of several engines, merges
# them (verifying each, with re-execution) and only then writes DIR/slice-N.json
# and DIR/round.json and prints the round result's "roundResultId".
#
#   scripts/run-round.sh --engine local|parallel|ssh|slurm [--hosts LIST] [--out DIR]
#       [--build DIR] [--requests DIR] [--runner PATH] [--timeout SECONDS]
#       [--retries N] [--host-timeout SECONDS] [--verdict]
#
#   local     three background processes on this machine
#   parallel  GNU parallel, three jobs at once on this machine
#   ssh       one ssh connection per slice to the hosts of --hosts (comma-separated
#             ssh destinations; $PARALLEL_SSH, e.g. "ssh -F CONFIG", is the ssh
#             command); the slice program and request are sent over it
#   slurm     sbatch --array=0-2 of deploy/slurm/slice-array.sbatch on the cluster
#             the Slurm commands reach; DIR must be on a file system the nodes
#             share (checked on a node before the array is submitted)
#
# --timeout SECONDS       each slice's limit (default 300); this machine stops a
#                         slice job that outlives it by more than the room for
#                         connecting and shipping (ssh: --host-timeout + 30 s)
# --host-timeout SECONDS  ssh: a host silent this long is lost (default 45;
#                         keep-alives and the connect time-out, unless the ssh
#                         configuration sets its own)
# --verdict               once the round is whole, also judge its best on the
#                         holdout bars: DIR/verdict.json beside DIR/round.json,
#                         its "verdictId" printed on a second line
# --retries N             ssh: runs again, on another host, a slice whose host
#                         was lost, refused it or had no room for it (default
#                         1, 0 with one host); a slice that failed by itself
#                         is not run again
#
# The slices are collected in a private folder DIR/.round.XXXXXX; nothing is
# written under DIR/slice-N.json or DIR/round.json unless the whole round
# merged. A set the merge refused is kept in DIR/refused/. Exit status: 0 the
# round is written; 1 the round failed (a line per failed slice, naming its
# host) or a write failed ("run-round: write failed: ..."); 2 a usage error;
# 130/143 interrupted (the slices are stopped). A run killed outright leaves
# its private folder, which the next run in DIR removes, stopping what is left
# of its slices.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
engine=""
hosts=""
out="round"
build="$root/build"
requests="$root/pinned/requests"
runner=""
timeout_s=300
retries=""
host_timeout=45
verdict=0

usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  exit 2
}
die_usage() {
  echo "run-round: $1" >&2
  usage
}
need_value() { [[ $# -ge 2 && -n $2 ]] || die_usage "$1 needs a value"; }
write_failed() {
  echo "run-round: write failed: $1; no round result written" >&2
  exit 1
}

while [[ $# -gt 0 ]]; do
  case $1 in
    --engine) need_value "$@"; engine=$2; shift 2 ;;
    --hosts) need_value "$@"; hosts=$2; shift 2 ;;
    --out) need_value "$@"; out=$2; shift 2 ;;
    --build) need_value "$@"; build=$2; shift 2 ;;
    --requests) need_value "$@"; requests=$2; shift 2 ;;
    --runner) need_value "$@"; runner=$2; shift 2 ;;
    --timeout) need_value "$@"; timeout_s=$2; shift 2 ;;
    --retries) need_value "$@"; retries=$2; shift 2 ;;
    --host-timeout) need_value "$@"; host_timeout=$2; shift 2 ;;
    --verdict) verdict=1; shift ;;
    -h | --help) usage ;;
    *) die_usage "unknown argument $1" ;;
  esac
done
case $engine in
  local | parallel | slurm) ;;
  ssh)
    [[ -n $hosts ]] || die_usage "--engine ssh needs --hosts"
    # Destinations only: nothing that ssh would read as one of its options.
    destination='^[][A-Za-z0-9_.@%:][][A-Za-z0-9_.@%:-]*$'
    IFS=',' read -r -a host_list <<<"$hosts"
    for host in "${host_list[@]}"; do
      [[ $host =~ $destination ]] ||
        die_usage "--hosts: '$host' is not an ssh destination"
    done
    ;;
  "") die_usage "--engine is required" ;;
  *) die_usage "unknown engine $engine" ;;
esac
[[ $timeout_s =~ ^[1-9][0-9]*$ ]] || die_usage "--timeout needs a whole number of seconds"
[[ $host_timeout =~ ^[1-9][0-9]*$ ]] || die_usage "--host-timeout needs a whole number of seconds"
[[ -z $retries || $retries =~ ^[0-9]+$ ]] || die_usage "--retries needs a whole number"
if [[ -z $retries ]]; then
  retries=0
  [[ $engine != ssh ]] || ((${#host_list[@]} < 2)) || retries=1
fi

absolute() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }
[[ -n $runner ]] || runner="$build/src/bin/vantrel-torvo-grid-slice-v1/vantrel-torvo-grid-slice-v1"
merge="$build/src/bin/vantrel-torvo-grid-merge/vantrel-torvo-grid-merge"
judge="$build/src/bin/vantrel-torvo-grid-verdict/vantrel-torvo-grid-verdict"
programs=("$runner" "$merge")
((verdict == 0)) || programs+=("$judge")
for program in "${programs[@]}"; do
  if [[ ! -x $program ]]; then
    echo "run-round: $program is missing; build it first:" >&2
    echo "  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build" >&2
    exit 2
  fi
done
for n in 0 1 2; do
  [[ -r $requests/slice-$n.json ]] || die_usage "no request $requests/slice-$n.json"
done
runner=$(absolute "$runner")
merge=$(absolute "$merge")
((verdict == 0)) || judge=$(absolute "$judge")
requests=$(absolute "$requests")

# shellcheck source=fanout-lib.sh
source "$root/scripts/fanout-lib.sh"
errno_of() { fanout_errno "$1"; }
message=$(mkdir -p "$out" 2>&1) || write_failed "cannot make $out ($(errno_of "$message"))"
out=$(absolute "$out")

# One run at a time in DIR. The lock goes with the process, however it ends,
# so whoever holds it knows every private folder in DIR to be left over.
message=$( { exec {probe}>>"$out/.round.lock"; } 2>&1) ||
  write_failed "cannot open $out/.round.lock ($(errno_of "$message"))"
exec {lock}>>"$out/.round.lock"
flock -n "$lock" || {
  echo "run-round: another run-round is writing in $out; no round result written" >&2
  exit 1
}
# What a killed run left: the processes started for it (they carry its folder
# in their environment) and its folder.
for stale in "$out"/.round.*/; do
  [[ -d $stale ]] || continue
  stale=${stale%/}
  fanout_kill_run KILL "$stale"
  if [[ -s $stale/slurm-job ]]; then scancel "$(<"$stale/slurm-job")" 2>/dev/null || true; fi
  owner=$(cat "$stale/owner" 2>/dev/null || echo unknown)
  rm -rf "$stale"
  echo "run-round: removed $stale, left by a run that was killed (process $owner)" >&2
done
# Nothing of an earlier round may pass for this one.
rm -rf "$out/round.json" "$out/verdict.json" "$out"/slice-{0,1,2}.json "$out/refused"

message=$(mktemp -d "$out/.round.XXXXXX" 2>&1) ||
  write_failed "cannot make a private folder in $out ($(errno_of "$message"))"
work=$message
chmod 755 "$work"
echo $$ >"$work/owner" 2>/dev/null || true
cleanup() {
  local status=$?
  fanout_group_stop
  if [[ -s $work/slurm-job ]]; then scancel "$(<"$work/slurm-job")" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# One slice on this machine: its response, stderr and exit status in the work
# folder. A slice that outlives the timeout gets TERM, and KILL 5 s later,
# with whatever it started (timeout signals its own process group). The
# response goes through cat, whose status tells a write failure from the
# slice's own.
message=$( { cat >"$work/slice-job.sh"; } 2>&1 <<'EOF'
#!/usr/bin/env bash
n=$1
timeout -k 5 "$TORVO_TIMEOUT" "$TORVO_RUNNER" <"$TORVO_REQUESTS/slice-$n.json" \
  2>"$TORVO_WORK/slice-$n.err" | cat >"$TORVO_WORK/slice-$n.json" 2>"$TORVO_WORK/slice-$n.write"
echo "${PIPESTATUS[0]} ${PIPESTATUS[1]}" >"$TORVO_WORK/slice-$n.status"
EOF
) || write_failed "cannot write $work/slice-job.sh ($(errno_of "$message"))"
export TORVO_TIMEOUT=$timeout_s TORVO_RUNNER=$runner TORVO_REQUESTS=$requests TORVO_WORK=$work
export FANOUT_RUN=$work
# Every engine is bounded as a whole too: the slices' own bound (once per
# try) and room for start-up, transfers and scheduling.
overall=$(((retries + 1) * (timeout_s + host_timeout + 30) + 120))

run_local() {
  local pids=() pid
  for n in 0 1 2; do
    bash "$work/slice-job.sh" "$n" &
    pids+=("$!")
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
}

run_parallel() {
  export PARALLEL_HOME="$work/parallel-home"
  mkdir -p "$PARALLEL_HOME"
  timeout -k 5 "$overall" parallel --will-cite -j3 --halt never \
    bash "$work/slice-job.sh" {} ::: 0 1 2 || true
}

fanout_job_name() { echo "slice $1"; }

run_ssh() {
  local logins=() host n
  for host in "${host_list[@]}"; do logins+=("3/$host"); done
  fanout_ssh_setup run-round "$host_timeout" "${logins[@]}"
  # Each job sends the slice program and its request and gets the response
  # back over its one connection.
  for n in 0 1 2; do
    mkdir "$work/ship-$n"
    ln -s "$runner" "$work/ship-$n/slice-runner"
    ln -s "$requests/slice-$n.json" "$work/ship-$n/request.json"
    echo './slice-runner < request.json' >"$work/ship-$n/job.sh"
  done
  fanout_ssh_run "$work" "$timeout_s" "$retries" "$overall" 3
  # The verdicts, as the other engines leave them.
  for n in 0 1 2; do
    echo "${FANOUT_HOST[n]:-}" >"$work/slice-$n.host"
    case ${FANOUT_RESULT[n]:-} in
      exit\ *)
        mv "$work/job-$n.out" "$work/slice-$n.json"
        grep -v '^@fanout ' "$work/job-$n.err" >"$work/slice-$n.err" || true
        echo "${FANOUT_RESULT[n]#exit } 0" >"$work/slice-$n.status"
        ;;
      write\ *) echo "${FANOUT_RESULT[n]#write }" >"$work/slice-$n.write-failed" ;;
      *) echo "${FANOUT_RESULT[n]#lost }" >"$work/slice-$n.lost" ;;
    esac
  done
}

slurm_node_line() {  # the last words a task's node left in its log
  [[ -s $work/slurm-$1.log ]] || return 0
  grep -v '^[[:space:]]*$' "$work/slurm-$1.log" | tail -n 1 | head -c 300
}

run_slurm() {
  # A client without a configuration looks the cluster up over DNS; ask the
  # user to say which cluster rather than let it guess.
  if [[ -z ${SLURM_CONF:-} && ! -r /etc/slurm/slurm.conf ]]; then
    echo "run-round: no Slurm configuration: set SLURM_CONF" >&2
    exit 2
  fi
  # The tasks leave everything in the work folder: a node that does not see
  # it would lose every word, so one is asked first.
  if ! fanout_slurm_check run-round $((host_timeout + 30)) "$work/shared-check" "$runner" \
    "$requests/slice-0.json"; then
    echo "run-round: no round result written" >&2
    exit 1
  fi
  local submitted
  submitted=$(sbatch --parsable --array=0-2 --job-name=torvo-round \
    --output="$work/slurm-%a.log" --chdir="$work" \
    --time=$(((timeout_s + 59) / 60 + 1)) \
    "$root/deploy/slurm/slice-array.sbatch" "$runner" "$requests" "$work" "$timeout_s")
  slurm_job=${submitted%%;*}
  echo "$slurm_job" >"$work/slurm-job"
  local deadline=$((SECONDS + overall))
  while [[ -n $(squeue -h -j "$slurm_job" -o %i 2>/dev/null) ]]; do
    if ((SECONDS >= deadline)); then
      echo "run-round: slurm job $slurm_job did not finish in ${overall} s; cancelled" >&2
      break
    fi
    # Where each task ran, for the messages.
    squeue -h -j "$slurm_job" -t all -o '%K %N' 2>/dev/null |
      while read -r task node; do
        [[ $task =~ ^[0-2]$ && -n $node ]] && echo "$node" >"$work/slice-$task.host"
      done
    sleep 0.5
  done
  scancel "$slurm_job" 2>/dev/null || true
}

# The engine runs in a process group of its own, which an interrupt stops as
# a whole (and a watchdog, should this script be killed outright). The lock
# stays with this script.
FANOUT_CLOSE_FD=$lock
engine_status=0
fanout_group_run "run_$engine" || engine_status=$?
((engine_status == 0)) || exit "$engine_status"

# Every slice must have ended by itself with status 0 and a response.
failed=0
for n in 0 1 2; do
  reason=""
  host=$(cat "$work/slice-$n.host" 2>/dev/null || true)
  on=${host:+ on $host}
  if [[ -e $work/slice-$n.lost ]]; then
    failed=1
    continue # its line is printed already
  elif [[ -e $work/slice-$n.write-failed ]]; then
    write_failed "slice $n: $(<"$work/slice-$n.write-failed")"
  elif [[ ! -s $work/slice-$n.status ]]; then
    message=$( { echo probe >"$work/probe"; } 2>&1) ||
      write_failed "cannot write in $work ($(errno_of "$message"))"
    reason="no exit status came back (lost or killed before it ended)"
  else
    read -r status write_status <"$work/slice-$n.status"
    if ((write_status != 0)); then
      write_failed "cannot write $work/slice-$n.json ($(errno_of "$(head -n 1 "$work/slice-$n.write")"))"
    fi
    case $status in
      0) [[ -s $work/slice-$n.json ]] || reason="exited 0 without a response" ;;
      124) reason="timed out after ${timeout_s} s" ;;
      137) reason="killed (SIGKILL)" ;;
      *)
        if ((status > 128)); then
          reason="killed by signal $((status - 128))"
        else
          reason="failed with exit status $status"
        fi
        ;;
    esac
  fi
  if [[ -n $reason ]]; then
    failed=1
    message=""
    if [[ -s $work/slice-$n.err ]]; then
      message=$(jq -r '.error.message // empty' "$work/slice-$n.err" 2>/dev/null ||
        head -c 500 "$work/slice-$n.err")
    fi
    if [[ -z $message && $engine == slurm ]]; then message=$(slurm_node_line "$n"); fi
    echo "run-round: slice $n $reason$on${message:+: $message}" >&2
  fi
done
if ((failed)); then
  echo "run-round: no round result written" >&2
  exit 1
fi

# The merge's own words go to stderr; cat's (a write failure) are kept here,
# as the disk may have no room for them.
set +e
captured=$( { "$merge" --replay "$work/slice-0.json" "$work/slice-1.json" "$work/slice-2.json" 2>&3 |
  cat >"$work/round.json"; echo "statuses ${PIPESTATUS[0]} ${PIPESTATUS[1]}"; } 3>&2 2>&1)
set -e
read -r -a statuses <<<"$(sed -n 's/^statuses //p' <<<"$captured")"
if ((statuses[1] != 0)); then
  write_failed "cannot write $work/round.json ($(errno_of "$(grep -v '^statuses ' <<<"$captured" | head -n 1)"))"
fi
if ((statuses[0] != 0)); then
  # Kept for inspection, under names no reader takes for a round.
  mkdir -p "$out/refused" 2>/dev/null &&
    mv "$work"/slice-{0,1,2}.json "$out/refused/" 2>/dev/null &&
    echo "run-round: the refused responses are in $out/refused/" >&2
  echo "run-round: the merge refused the slices; no round result written" >&2
  exit 1
fi
id=$(jq -r .roundResultId "$work/round.json")

# The verdict of the whole round; its failed-closed document's message is
# the reason.
finals=(slice-0.json slice-1.json slice-2.json)
verdict_id=""
if ((verdict)); then
  set +e
  "$judge" "$work/round.json" >"$work/verdict.json" 2>"$work/verdict.err"
  status=$?
  set -e
  if ((status != 0)); then
    message=$(jq -r '.error.message // empty' "$work/verdict.err" 2>/dev/null ||
      head -c 500 "$work/verdict.err")
    if [[ -z $message ]] && ! { echo probe >"$work/probe"; } 2>/dev/null; then
      write_failed "cannot write $work/verdict.json"
    fi
    echo "run-round: the verdict failed with exit status $status${message:+: $message}" >&2
    echo "run-round: no round result written" >&2
    exit 1
  fi
  verdict_id=$(jq -r .verdictId "$work/verdict.json")
  finals+=(verdict.json)
fi

# The round is whole: into its final names, the round result last.
moved=()
unmove() {
  local f
  for f in "${moved[@]}"; do rm -f "$out/$f"; done
}
for f in "${finals[@]}" round.json; do
  if ! message=$(mv "$work/$f" "$out/$f" 2>&1); then
    unmove
    write_failed "cannot move $f into $out ($(errno_of "$message"))"
  fi
  moved+=("$f")
done
trap '' PIPE
if ! message=$( { printf '%s\n' "$id" ${verdict_id:+"$verdict_id"}; } 2>&1 >&3); then
  unmove
  write_failed "cannot print the round result's id ($(errno_of "${message:-broken pipe}"))"
fi 3>&1
