# shellcheck shell=bash
# Sourced by run-round.sh and lorvic-fanout.sh: an engine run in a process
# group of its own; jobs over ssh, one connection each, bounded on this
# machine, a lost or refusing host named and its jobs run again on another
# host; a check that Slurm nodes see the submitter's folders.
#
#   fanout_group_run FUNCTION
#       runs FUNCTION (stdin and stdout /dev/null) in a process group of its own
#       and waits for it; returns its status. A watchdog in the group stops
#       the group should this shell be killed outright. FANOUT_CLOSE_FD, if
#       set, is a file descriptor (a lock's) the group does not inherit.
#   fanout_group_stop
#       TERM to the group, KILL after 5 s (for an interrupt).
#   Both also stop every process whose environment has FANOUT_RUN (export it,
#   a value of this run's own): timeout puts what it runs in a group of its
#   own.
#   fanout_kill_run SIGNAL VALUE
#       SIGNAL to every process whose environment has FANOUT_RUN=VALUE.
#   fanout_slurm_check PREFIX LIMIT FILE...
#       one task on a node reads a token written into the first FILE's folder
#       and tests the other FILEs; prints why not and returns 1 when the node
#       does not see them (srun brings its words back without a shared folder).
#   fanout_errno TEXT  the cause at the end of an error message.
#
#   fanout_ssh_setup PREFIX HOST_TIMEOUT SPEC...
#       SPEC is [SLOTS/]DESTINATION (default 1 slot). The ssh command is
#       $PARALLEL_SSH (default ssh), split on blanks. Keep-alives and a connect
#       time-out make a host that stops answering fail its connections within
#       about HOST_TIMEOUT s, unless the ssh configuration sets them itself.
#   fanout_ssh_run WORK JOB_LIMIT RETRIES OVERALL COUNT
#       runs jobs 0..COUNT-1. Job i sends the folder WORK/ship-i (followed
#       symbolic links and all) to a new folder under the host's ${TMPDIR:-/tmp},
#       runs `sh job.sh` there under `timeout JOB_LIMIT` and removes the folder.
#       Its stdout is WORK/job-i.out, its stderr WORK/job-i.err. Sets
#       FANOUT_RESULT[i] to "exit N" (the job ran to its end on its host with
#       status N), "lost CAUSE" (the host failed it; a line naming host, job and
#       cause is printed) or "write CAUSE" (WORK/job-i.out could not be written)
#       and FANOUT_HOST[i]. A job whose host failed it runs again on a host it
#       has not failed on, up to RETRIES times; that host takes no more jobs.
#       OVERALL bounds the whole call. The caller defines fanout_job_name I
#       ("slice 2", "shard 3 (0:40)").
#
# What comes back is not trusted here: the callers verify every result.

fanout_ssh_setup() {
  FANOUT_PREFIX=$1 FANOUT_HOST_TIMEOUT=$2
  shift 2
  local spec host i
  read -r -a FANOUT_SSH <<<"${PARALLEL_SSH:-ssh}"
  FANOUT_HOSTS=() FANOUT_SLOTS=() FANOUT_SSH_OPTS=()
  for spec in "$@"; do
    if [[ $spec =~ ^([1-9][0-9]*)/(.+)$ ]]; then
      FANOUT_SLOTS+=("${BASH_REMATCH[1]}")
      FANOUT_HOSTS+=("${BASH_REMATCH[2]}")
    else
      FANOUT_SLOTS+=(1)
      FANOUT_HOSTS+=("$spec")
    fi
  done
  # `ssh -G` prints the configuration a connection would use, without
  # connecting; it leaves out (or prints 0 or none for) what is not set.
  local interval=$((FANOUT_HOST_TIMEOUT / 3)) config opts
  ((interval >= 1)) || interval=1
  for i in "${!FANOUT_HOSTS[@]}"; do
    host=${FANOUT_HOSTS[i]}
    # BatchMode: no, as BatchMode yes makes ssh default to a 300 s interval.
    config=$("${FANOUT_SSH[@]}" -o BatchMode=no -G "$host" 2>/dev/null) || config=""
    opts="-T"
    grep -qx 'serveraliveinterval [1-9][0-9]*' <<<"$config" ||
      opts+=" -o ServerAliveInterval=$interval -o ServerAliveCountMax=3"
    grep -qx 'connecttimeout [1-9][0-9]*' <<<"$config" || opts+=" -o ConnectTimeout=$FANOUT_HOST_TIMEOUT"
    FANOUT_SSH_OPTS[i]=$opts
  done
}

# Runs on the host, under sh: no single quote may appear in it. The lines
# starting with @fanout on stderr are how this side learns what happened.
fanout__remote='d=${TMPDIR:-/tmp}/$2
mkdir -m 700 "$d" || { echo "@fanout no-folder" >&2; exit 0; }
trap "rm -rf \"$d\"" EXIT
trap "exit 129" HUP
trap "exit 143" TERM
cd "$d" || exit 0
tar -xf - >&2 || { echo "@fanout unpack-failed" >&2; exit 0; }
timeout -k 5 "$1" sh ./job.sh </dev/null
echo "@fanout status $?" >&2'

fanout__launch() {  # JOB HOST_INDEX
  local i=$1 h=$2 base=$FANOUT_WORK/job-$1
  local -a opts
  read -r -a opts <<<"${FANOUT_SSH_OPTS[h]}"
  rm -f "$base.out" "$base.err" "$base.st"
  # The job's folder on the host, named here so that it is known even when
  # the host is lost before saying anything.
  FANOUT_FOLDER[i]=fanout-job.$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')
  (
    tar -C "$FANOUT_WORK/ship-$i" -chf - . 2>/dev/null |
      timeout --foreground -k 5 "$FANOUT_LOCAL_LIMIT" "${FANOUT_SSH[@]}" "${opts[@]}" \
        "${FANOUT_HOSTS[h]}" "sh -c '$fanout__remote' fanout-job $FANOUT_JOB_LIMIT ${FANOUT_FOLDER[i]}" 2>"$base.err" |
      cat >"$base.out" 2>"$base.write"
    echo "${PIPESTATUS[1]} ${PIPESTATUS[2]}" >"$base.st"
  ) &
  FANOUT_PID[i]=$!
  FANOUT_HOST[i]=${FANOUT_HOSTS[h]}
  FANOUT_ON[i]=$h
  FANOUT_FREE[h]=$((FANOUT_FREE[h] - 1))
  FANOUT_TRIED[i]+=" $h "
  [[ ${FANOUT_TRIED[i]} == " $h " ]] ||
    echo "$FANOUT_PREFIX: $(fanout_job_name "$i") runs again on ${FANOUT_HOSTS[h]}" >&2
}

# Why job I's host failed it, from ssh's own words; empty when the job ran to
# its end there (its status is then in FANOUT_RESULT).
fanout__cause() {
  local i=$1 base=$FANOUT_WORK/job-$1 ssh_status local_status err
  if [[ ! -s $base.st ]]; then
    if ! { : >"$base.probe" && echo probe >"$base.probe"; } 2>/dev/null; then
      FANOUT_RESULT[i]="write cannot write in $FANOUT_WORK ($(fanout__errno "$base.probe"))"
    else
      FANOUT_RESULT[i]="lost the job ended without a word"
    fi
    return
  fi
  read -r ssh_status local_status <"$base.st"
  if ((local_status != 0)); then
    FANOUT_RESULT[i]="write cannot write $base.out ($(sed -n '1s/^cat: //p' "$base.write"))"
    return
  fi
  err=$(grep -v '^@fanout ' "$base.err" | tail -n 3 | tr '\n' ' ')
  if [[ $(tail -n 1 "$base.err") =~ ^@fanout\ status\ ([0-9]+)$ ]]; then
    FANOUT_RESULT[i]="exit ${BASH_REMATCH[1]}"
    return
  fi
  local cause
  if ((ssh_status == 124 || ssh_status == 137)); then
    cause="lost (no answer within ${FANOUT_LOCAL_LIMIT} s; stopped from here)"
  elif grep -q '^@fanout no-folder\|^@fanout unpack-failed' "$base.err"; then
    if grep -qi 'no space left' "$base.err"; then
      cause="disk full (the job's files could not be written there)"
    else
      cause="could not unpack the job's files: $err"
    fi
  elif grep -q 'Connection refused' "$base.err"; then
    cause="connection refused"
  elif grep -qi 'timed out\|not responding\|no route to host\|network is unreachable' "$base.err"; then
    cause="lost (no answer for ${FANOUT_HOST_TIMEOUT} s)"
  elif grep -qi 'closed by\|reset by peer\|broken pipe' "$base.err"; then
    cause="lost (the connection was closed mid-job)"
  elif grep -q 'Permission denied\|Host key verification failed' "$base.err"; then
    cause="log-in refused: $err"
  else
    cause="ssh failed with exit status $ssh_status: $err"
  fi
  FANOUT_RESULT[i]="lost $cause"
}

fanout__errno() {
  fanout_errno "$({ echo probe >"$1"; } 2>&1)"
}

fanout_errno() {
  local cause
  cause=$(sed -E 's/.*: ([^:]+)$/\1/' <<<"$1")
  echo "${cause:-no cause given; the file system may be full}"
}

FANOUT_GROUP=""
fanout_group_run() {
  local status=0
  set -m
  (
    set +m
    trap - EXIT INT TERM
    [[ -z ${FANOUT_CLOSE_FD:-} ]] || eval "exec $FANOUT_CLOSE_FD>&-"
    owner=$$
    (
      trap '' INT TERM
      while kill -0 "$owner" 2>/dev/null; do sleep 0.5; done
      fanout_kill_run TERM "${FANOUT_RUN:-}"
      kill -TERM 0
      sleep 2
      fanout_kill_run KILL "${FANOUT_RUN:-}"
      kill -KILL 0
    ) </dev/null >/dev/null 2>&1 &
    watchdog=$!
    status=0
    "$1" </dev/null >/dev/null || status=$?
    kill "$watchdog" 2>/dev/null
    exit "$status"
  ) &
  FANOUT_GROUP=$!
  set +m
  wait "$FANOUT_GROUP" || status=$?
  FANOUT_GROUP=""
  return "$status"
}

fanout_group_stop() {
  [[ -n $FANOUT_GROUP ]] || return 0
  fanout_kill_run TERM "${FANOUT_RUN:-}"
  kill -TERM -- "-$FANOUT_GROUP" 2>/dev/null || true
  local k
  for k in $(seq 50); do
    kill -0 -- "-$FANOUT_GROUP" 2>/dev/null || [[ -n $(fanout__run_pids "${FANOUT_RUN:-}") ]] || break
    sleep 0.1
  done
  fanout_kill_run KILL "${FANOUT_RUN:-}"
  kill -KILL -- "-$FANOUT_GROUP" 2>/dev/null || true
  wait "$FANOUT_GROUP" 2>/dev/null || true
  FANOUT_GROUP=""
}

fanout__run_pids() {
  [[ -n $1 ]] || return 0
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    ((pid != $$ && pid != BASHPID)) || continue
    if grep -qzx "FANOUT_RUN=$1" "$environ" 2>/dev/null; then echo "$pid"; fi
  done
  return 0
}

fanout_kill_run() {
  local pid
  for pid in $(fanout__run_pids "$2"); do kill "-$1" "$pid" 2>/dev/null || true; done
  return 0
}

fanout_slurm_check() {
  local prefix=$1 limit=$2 folder token seen
  shift 2
  folder=$(dirname "$1")
  token=$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')
  echo "$token" >"$1" || return 1
  seen=$(timeout --foreground -k 5 "$limit" srun --quiet --job-name=fanout-check --ntasks=1 \
    --time=1 --chdir=/ sh -c \
    'echo "node ${SLURMD_NODENAME:-?}"; cat "$1" || exit; shift; for f; do test -r "$f" || { echo "cannot read $f"; exit; }; done; echo seen' \
    sh "$@" 2>&1) || true
  [[ $seen != *$'\n'"$token"$'\n'seen ]] || return 0
  # srun's own complaint may come before the task's first line: the node is
  # the task's own word, whatever came first.
  local node
  node=$(grep -m 1 '^node ' <<<"$seen") || node="a node"
  echo "$prefix: slurm: $node does not see $folder or the files the tasks need" \
    "(not on a file system the nodes share): $(grep -v '^node ' <<<"$seen" | head -n 2 | tr '\n' ' ')" >&2
  return 1
}

# The folder a lost job left on its host: removed in the background, the
# outcome reported at the end.
fanout__clean_later() {
  local i=$1 h=$2 folder=${FANOUT_FOLDER[$1]}
  local -a opts
  read -r -a opts <<<"${FANOUT_SSH_OPTS[h]}"
  (
    if timeout --foreground -k 2 "$((FANOUT_HOST_TIMEOUT + 5))" "${FANOUT_SSH[@]}" "${opts[@]}" \
      "${FANOUT_HOSTS[h]}" "rm -rf \"\${TMPDIR:-/tmp}/$folder\"" </dev/null >/dev/null 2>&1; then
      echo "$FANOUT_PREFIX: ${FANOUT_HOSTS[h]}: removed what $(fanout_job_name "$i") left there"
    else
      echo "$FANOUT_PREFIX: ${FANOUT_HOSTS[h]}: could not remove the folder $folder (in its TMPDIR, /tmp by default) of $(fanout_job_name "$i"): the host does not answer; remove it by hand"
    fi >>"$FANOUT_WORK/cleaning" 2>/dev/null
  ) &
  FANOUT_CLEANERS+=("$!")
}

fanout__pick_host() {  # JOB: the index of a host to run it on, if any
  local i=$1 h best=-1
  for h in "${!FANOUT_HOSTS[@]}"; do
    ((FANOUT_DOWN[h] == 0 && FANOUT_FREE[h] > 0)) || continue
    [[ ${FANOUT_TRIED[i]} != *" $h "* ]] || continue
    ((best < 0 || FANOUT_FREE[h] > FANOUT_FREE[best])) && best=$h
  done
  ((best >= 0)) && echo "$best"
}

# Whether job I still has a host it could run on (now or once a slot frees).
fanout__has_host() {
  local i=$1 h
  for h in "${!FANOUT_HOSTS[@]}"; do
    ((FANOUT_DOWN[h] == 0)) && [[ ${FANOUT_TRIED[i]} != *" $h "* ]] && return 0
  done
  return 1
}

fanout_ssh_run() {
  FANOUT_WORK=$1 FANOUT_JOB_LIMIT=$2
  local retries=$3 overall=$4 count=$5 i h pid cause
  # The host's own timeout ends a job first; this side's bound adds room for
  # connecting and shipping.
  FANOUT_LOCAL_LIMIT=$((FANOUT_JOB_LIMIT + FANOUT_HOST_TIMEOUT + 30))
  FANOUT_RESULT=() FANOUT_LAST_CAUSE=() FANOUT_FOLDER=() FANOUT_HOST=() FANOUT_PID=() FANOUT_ON=() FANOUT_TRIED=() FANOUT_CLEANERS=()
  FANOUT_FREE=("${FANOUT_SLOTS[@]}") FANOUT_DOWN=()
  for h in "${!FANOUT_HOSTS[@]}"; do FANOUT_DOWN[h]=0; done
  local -a pending=() attempts=() running=()
  for ((i = 0; i < count; i++)); do pending+=("$i") attempts[i]=0 FANOUT_TRIED[i]=""; done
  sleep "$overall" &
  local timer=$! over=0
  while :; do
    # Start what can start, in order.
    local -a waiting=()
    for i in "${pending[@]}"; do
      if h=$(fanout__pick_host "$i"); then
        fanout__launch "$i" "$h"
        running+=("$i")
      elif fanout__has_host "$i"; then
        waiting+=("$i")
      else
        FANOUT_RESULT[i]="lost ${FANOUT_LAST_CAUSE[i]:-no host left to run it on}"
        echo "$FANOUT_PREFIX: $(fanout_job_name "$i") has no host left to run it on" >&2
      fi
    done
    pending=("${waiting[@]}")
    ((${#running[@]})) || break
    local -a pids=("$timer")
    for i in "${running[@]}"; do pids+=("${FANOUT_PID[i]}"); done
    pid=""
    wait -n -p pid "${pids[@]}" || true
    if [[ $pid == "$timer" ]]; then
      over=1
      break
    fi
    local -a still=()
    for i in "${running[@]}"; do
      if [[ ${FANOUT_PID[i]} == "$pid" ]]; then
        h=${FANOUT_ON[i]}
        FANOUT_FREE[h]=$((FANOUT_FREE[h] + 1))
        fanout__cause "$i"
        if [[ ${FANOUT_RESULT[i]} == lost\ * ]]; then
          cause=${FANOUT_RESULT[i]#lost }
          FANOUT_LAST_CAUSE[i]=$cause
          FANOUT_DOWN[h]=1
          fanout__clean_later "$i" "$h"
          attempts[i]=$((attempts[i] + 1))
          if ((attempts[i] <= retries)) && fanout__has_host "$i"; then
            echo "$FANOUT_PREFIX: $(fanout_job_name "$i") $cause on ${FANOUT_HOSTS[h]}; it runs again on another host" >&2
            pending+=("$i")
            unset 'FANOUT_RESULT[i]'
          else
            echo "$FANOUT_PREFIX: $(fanout_job_name "$i") $cause on ${FANOUT_HOSTS[h]}" >&2
          fi
        fi
      else
        still+=("$i")
      fi
    done
    running=("${still[@]}")
  done
  if ((over)); then
    for i in "${running[@]}"; do
      kill -TERM "${FANOUT_PID[i]}" 2>/dev/null
      pkill -TERM -P "${FANOUT_PID[i]}" 2>/dev/null
    done
    for i in "${running[@]}" "${pending[@]}"; do
      FANOUT_RESULT[i]="lost the overall limit of $overall s ran out"
      echo "$FANOUT_PREFIX: $(fanout_job_name "$i") not done when the overall limit of $overall s ran out${FANOUT_HOST[i]:+ (on ${FANOUT_HOST[i]})}; stopped" >&2
    done
    for i in "${running[@]}"; do wait "${FANOUT_PID[i]}" 2>/dev/null; done
  else
    kill "$timer" 2>/dev/null
  fi
  wait "$timer" 2>/dev/null
  for pid in "${FANOUT_CLEANERS[@]}"; do wait "$pid" 2>/dev/null; done
  [[ ! -s $FANOUT_WORK/cleaning ]] || cat "$FANOUT_WORK/cleaning" >&2
  return 0
}
