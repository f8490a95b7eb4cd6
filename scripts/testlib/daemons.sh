# shellcheck shell=bash
# Sourced by tests (through sshd.sh and slurm.sh, or alone): a temporary
# folder for everything a test makes, daemons it starts in the background and
# stops by their process id, and one exit path that tears it all down, also
# when the test fails or is interrupted.
#
#   testlib_begin NAME    make TESTLIB_TMP (NAME.XXXXXX under $TMPDIR or /tmp,
#                         mode 0755 so that munged and Slurm jobs may use it)
#                         and trap EXIT, INT and TERM.
#   testlib_daemon LOG COMMAND...
#                         start COMMAND in the background, stdout and stderr to
#                         LOG; sets TESTLIB_PID and lists it in TESTLIB_TMP/pids.
#                         Stopped at exit, the last one started first; LOG's
#                         tail is shown if the test failed.
#   testlib_on_exit before|after FUNCTION
#                         run FUNCTION at exit before the daemons are stopped
#                         (e.g. to cancel Slurm jobs) or after.
#   testlib_stop_pid PID  TERM, then KILL after a bound.
#   testlib_need TOOL...  exit 77 (skipped) unless every TOOL is installed.
#   testlib_wait_for SECONDS WHAT COMMAND...
#   testlib_free_port     a free TCP port on 127.0.0.1.
#
# Should the test itself be killed outright (its trap never runs), each daemon
# still ends after $TESTLIB_DAEMON_LIFE seconds (default 300): give it a little
# less than the test's own time limit.

testlib_begin() {
  TESTLIB_NAME=$1
  TESTLIB_PIDS=() TESTLIB_LOGS=() TESTLIB_WATCHERS=() TESTLIB_BEFORE=() TESTLIB_AFTER=()
  TESTLIB_TMP=$(mktemp -d "${TMPDIR:-/tmp}/$TESTLIB_NAME.XXXXXX")
  chmod 755 "$TESTLIB_TMP"
  # The test's own stderr, for the exit to report on even when the test ends
  # inside a command whose stderr goes to a file.
  exec {TESTLIB_STDERR}>&2
  trap testlib__exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

testlib_on_exit() {
  case $1 in
    before) TESTLIB_BEFORE+=("$2") ;;
    after) TESTLIB_AFTER+=("$2") ;;
  esac
}

testlib_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
}

testlib_daemon() {
  local log=$1 life=${TESTLIB_DAEMON_LIFE:-300}
  shift
  # exec: $! is the daemon itself, not a shell around it. setsid (which does
  # not fork here, the subshell leading no group): a ^C at the terminal
  # reaches the test, whose exit stops the daemons in order, and not the
  # daemons themselves.
  (exec setsid "$@" </dev/null >"$log" 2>&1) &
  TESTLIB_PID=$!
  TESTLIB_PIDS+=("$TESTLIB_PID")
  TESTLIB_LOGS+=("$log")
  echo "$TESTLIB_PID $*" >>"$TESTLIB_TMP/pids"
  # A watcher, deaf to ^C and TERM, that ends by itself soon after the daemon
  # does and kills it once its life is up.
  (
    trap '' INT TERM HUP QUIT
    deadline=$((SECONDS + life))
    while kill -0 "$TESTLIB_PID"; do
      if ((SECONDS >= deadline)); then
        kill -KILL "$TESTLIB_PID"
        break
      fi
      sleep 0.2
    done
  ) </dev/null >/dev/null 2>&1 &
  TESTLIB_WATCHERS+=("$!")
}

testlib_stop_pid() {
  local pid=$1 k
  kill -TERM "$pid" 2>/dev/null || return 0
  for k in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

testlib_wait_for() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      echo "$TESTLIB_NAME: $what did not come up in $limit s" >&2
      return 1
    fi
    sleep 0.1
  done
}

testlib_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

testlib__exit() {
  local status=$? k log
  # All of it runs, whatever fails or whoever interrupts.
  set +e
  trap - EXIT
  trap '' INT TERM
  exec 2>&"$TESTLIB_STDERR"
  for k in "${TESTLIB_BEFORE[@]}"; do "$k"; done
  for ((k = ${#TESTLIB_PIDS[@]} - 1; k >= 0; k--)); do testlib_stop_pid "${TESTLIB_PIDS[k]}"; done
  for k in "${TESTLIB_WATCHERS[@]}"; do wait "$k" 2>/dev/null; done
  for k in "${TESTLIB_AFTER[@]}"; do "$k"; done
  if ((status != 0)); then
    for log in "${TESTLIB_LOGS[@]}"; do
      [[ -s $log ]] && { echo "== $log" >&2; tail -n 20 "$log" >&2; }
    done
    echo "$TESTLIB_NAME: FAILED" >&2
  fi
  rm -rf "$TESTLIB_TMP"
  exit "$status"
}
