#!/usr/bin/env bash
# Runs the three slices of the pinned round on one of several engines,
# collects DIR/slice-N.json, merges them (verifying each, with re-execution)
# into DIR/round.json and prints its "roundResultId".
#
#   scripts/run-round.sh --engine local|parallel|ssh|slurm [--hosts LIST] [--out DIR]
#                        [--build DIR] [--requests DIR] [--runner PATH] [--timeout SECONDS]
#
#   local     three background processes on this machine
#   parallel  GNU parallel, three jobs at once on this machine
#   ssh       GNU parallel over ssh to the hosts of --hosts (comma-separated ssh
#             destinations; $PARALLEL_SSH, e.g. "ssh -F CONFIG", picks the ssh
#             command); the slice program is shipped to them with rsync
#   slurm     sbatch --array=0-2 of deploy/slurm/slice-array.sbatch on the cluster
#             the Slurm commands reach; DIR must be on a file system the nodes share
#
# Any slice that fails, is killed or times out makes the script exit 1 naming
# the slice, and no round.json is written. Exit 2 on a usage error.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
engine=""
hosts=""
out="round"
build="$root/build"
requests="$root/pinned/requests"
runner=""
timeout_s=300

usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  exit 2
}
die_usage() {
  echo "run-round: $1" >&2
  usage
}
need_value() { [[ $# -ge 2 && -n $2 ]] || die_usage "$1 needs a value"; }

while [[ $# -gt 0 ]]; do
  case $1 in
    --engine) need_value "$@"; engine=$2; shift 2 ;;
    --hosts) need_value "$@"; hosts=$2; shift 2 ;;
    --out) need_value "$@"; out=$2; shift 2 ;;
    --build) need_value "$@"; build=$2; shift 2 ;;
    --requests) need_value "$@"; requests=$2; shift 2 ;;
    --runner) need_value "$@"; runner=$2; shift 2 ;;
    --timeout) need_value "$@"; timeout_s=$2; shift 2 ;;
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

absolute() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }
[[ -n $runner ]] || runner="$build/src/bin/vantrel-torvo-grid-slice-v1/vantrel-torvo-grid-slice-v1"
merge="$build/src/bin/vantrel-torvo-grid-merge/vantrel-torvo-grid-merge"
for program in "$runner" "$merge"; do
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
requests=$(absolute "$requests")

mkdir -p "$out"
out=$(absolute "$out")
# Nothing of an earlier round may pass for this one.
rm -f "$out/round.json" "$out"/slice-{0,1,2}.json
work=$(mktemp -d "$out/.round.XXXXXX")
chmod 755 "$work"
pids=()
slurm_job=""
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  if [[ -n $slurm_job ]]; then scancel "$slurm_job" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# One slice on this machine: its response, stderr and exit status in the work
# folder. A slice that outlives the timeout gets TERM, and KILL 5 s later.
cat >"$work/slice-job.sh" <<'EOF'
#!/usr/bin/env bash
n=$1
timeout -k 5 "$TORVO_TIMEOUT" "$TORVO_RUNNER" <"$TORVO_REQUESTS/slice-$n.json" \
  >"$TORVO_WORK/slice-$n.out" 2>"$TORVO_WORK/slice-$n.err"
echo $? >"$TORVO_WORK/slice-$n.status"
EOF
export TORVO_TIMEOUT=$timeout_s TORVO_RUNNER=$runner TORVO_REQUESTS=$requests TORVO_WORK=$work
# Every engine is bounded as a whole too: the slices' own bound and room for
# start-up, transfers and scheduling.
overall=$((timeout_s + 120))

run_local() {
  for n in 0 1 2; do
    bash "$work/slice-job.sh" "$n" &
    pids+=("$!")
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  pids=()
}

run_parallel() {
  export PARALLEL_HOME="$work/parallel-home"
  mkdir -p "$PARALLEL_HOME"
  timeout -k 5 "$overall" parallel --will-cite -j3 --halt never \
    bash "$work/slice-job.sh" {} ::: 0 1 2 || true
}

run_ssh() {
  export PARALLEL_HOME="$work/parallel-home"
  mkdir -p "$PARALLEL_HOME" "$work/results"
  local logins="" host n
  for host in "${host_list[@]}"; do logins+="${logins:+,}3/$host"; done
  # Every ssh connection costs (about a third of a second); a job opens three.
  # parallel creates a fresh folder of its own on the remote, sends the
  # slice's program and request there as one folder, runs the job and removes
  # the folder. --results keeps the job's stdout (the response) and stderr,
  # whose last line the job makes its exit status. Nothing from the remote is
  # unpacked or trusted here: the merge verifies what came back.
  for n in 0 1 2; do
    mkdir "$work/ship-$n"
    cp "$runner" "$work/ship-$n/slice-runner"
    cp "$requests/slice-$n.json" "$work/ship-$n/request.json"
  done
  local job="cd ship-{} && timeout -k 5 $timeout_s ./slice-runner < request.json; printf '\\nslice-exit-status %d\\n' \$? >&2"
  (cd "$work" && timeout -k 5 "$overall" parallel --will-cite -j3 --halt never \
    --sshlogin "$logins" --workdir ... --transferfile "$work/./ship-{}" \
    --results "$work/results/slice-{}" "$job" ::: 0 1 2 >/dev/null) || true
  local last
  for n in 0 1 2; do
    [[ -f $work/results/slice-$n && -f $work/results/slice-$n.err ]] || continue
    cp "$work/results/slice-$n" "$work/slice-$n.out"
    last=$(tail -n 1 "$work/results/slice-$n.err")
    if [[ $last =~ ^slice-exit-status\ ([0-9]{1,3})$ ]]; then
      echo "${BASH_REMATCH[1]}" >"$work/slice-$n.status"
    fi
    head -n -1 "$work/results/slice-$n.err" >"$work/slice-$n.err"
  done
  # The remote folder parallel keeps its job folders in, if this left it empty.
  local cleaners=()
  for host in "${host_list[@]}"; do
    ${PARALLEL_SSH:-ssh} "$host" 'rmdir .parallel/tmp .parallel 2>/dev/null; true' </dev/null &
    cleaners+=("$!")
  done
  for pid in "${cleaners[@]}"; do wait "$pid" || true; done
}

run_slurm() {
  # A client without a configuration looks the cluster up over DNS; ask the
  # user to say which cluster rather than let it guess.
  if [[ -z ${SLURM_CONF:-} && ! -r /etc/slurm/slurm.conf ]]; then
    echo "run-round: no Slurm configuration: set SLURM_CONF" >&2
    exit 2
  fi
  local submitted
  submitted=$(sbatch --parsable --array=0-2 --job-name=torvo-round \
    --output="$work/slurm-%a.log" --chdir="$work" \
    --time=$(((timeout_s + 59) / 60 + 1)) \
    "$root/deploy/slurm/slice-array.sbatch" "$runner" "$requests" "$work" "$timeout_s")
  slurm_job=${submitted%%;*}
  local deadline=$((SECONDS + overall))
  while [[ -n $(squeue -h -j "$slurm_job" -o %i 2>/dev/null) ]]; do
    if ((SECONDS >= deadline)); then
      echo "run-round: slurm job $slurm_job did not finish in ${overall} s; cancelled" >&2
      break
    fi
    sleep 0.5
  done
  scancel "$slurm_job" 2>/dev/null || true
  slurm_job=""
}

"run_$engine"

# Every slice must have ended by itself with status 0 and a response.
failed=0
for n in 0 1 2; do
  reason=""
  if [[ ! -s $work/slice-$n.status ]]; then
    reason="no exit status came back (lost or killed before it ended)"
  else
    status=$(<"$work/slice-$n.status")
    case $status in
      0) [[ -s $work/slice-$n.out ]] || reason="exited 0 without a response" ;;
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
    echo "run-round: slice $n $reason${message:+: $message}" >&2
  fi
done
if ((failed)); then
  echo "run-round: no round result written" >&2
  exit 1
fi

for n in 0 1 2; do mv "$work/slice-$n.out" "$out/slice-$n.json"; done
if ! "$merge" --replay "$out/slice-0.json" "$out/slice-1.json" "$out/slice-2.json" \
  >"$work/round.json"; then
  echo "run-round: the merge refused the slices; no round result written" >&2
  exit 1
fi
mv "$work/round.json" "$out/round.json"
jq -r .roundResultId "$out/round.json"
