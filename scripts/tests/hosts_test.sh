#!/usr/bin/env bash
# scripts/tests/hosts_test.sh round|sweep BUILD_DIR
#
# The fan-outs over ssh on three test hosts (scripts/testlib/hosts.sh: network
# namespaces on a bridge made here, each with its own sshd and private /tmp,
# home, /run and repository folder, so a script must ship what it runs), with
# a host lost in each way a host gets lost: its sshd killed mid-job, its link
# dropped mid-job, its disk full, its sshd gone before the run. Every case must
# end within its bound either with the bytes of the local run or with exit 1,
# a line naming the host, and no file under a final name. round runs
# scripts/run-round.sh, sweep scripts/lorvic-fanout.sh (6 shards). One line per
# case: what happened, the exit status and the time it took.
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../testlib/hosts.sh
source "$root/scripts/testlib/hosts.sh"
hosts_need
testlib_need /usr/sbin/sshd ssh ssh-keygen jq
testlib_begin "hosts-test-$mode"
tmp=$TESTLIB_TMP

fail() {
  echo "hosts-test $mode: FAIL: $*" >&2
  exit 1
}

# The repository is private on every host: nothing runs there unless shipped.
HOSTS_PRIVATE=$root
hosts_start "$tmp/hosts" h1 h2 h3
hosts_sshd h1 h2 h3
golden=$root/src/bin/vantrel-torvo-grid-merge/tests/testdata/round-result.json
lorvic=$build/src/bin/lorvic/lorvic
data=$root/src/bin/lorvic/testdata
host_timeout=6

if [[ $mode == sweep ]]; then
  # A few thousand bars, so that a shard job takes a moment to ship.
  "$lorvic" run "$data/sma_rsi.lvc" --bars "$data/bars.csv" --universe 60 >"$tmp/want.json"
fi

run_tool() {  # run_tool OUT ARGS...: the tool under test, its stderr in $tmp/stderr
  local dir=$1
  shift
  if [[ $mode == round ]]; then
    bash "$root/scripts/run-round.sh" --build "$build" --engine ssh --out "$dir" \
      --host-timeout "$host_timeout" "$@" >"$tmp/stdout" 2>"$tmp/stderr"
  else
    "$root/scripts/lorvic-fanout.sh" --engine ssh --lorvic "$lorvic" --shards 6 --workdir "$dir" \
      --host-timeout "$host_timeout" "$@" "$data/sma_rsi.lvc" "$data/bars.csv" 60 \
      >"$tmp/stdout" 2>"$tmp/stderr"
  fi
}

final_files() {  # the files under final names in DIR
  local dir=$1
  if [[ $mode == round ]]; then
    find "$dir" -maxdepth 1 \( -name 'slice-*.json' -o -name round.json \) -printf '%f\n'
  else
    find "$dir" -maxdepth 1 \( -name 'shard-*.json' -o -name merged.json \) -printf '%f\n'
  fi
}

right_bytes() {
  if [[ $mode == round ]]; then
    cmp -s "$1/round.json" "$golden" && [[ $(cat "$tmp/stdout") == $(jq -r .roundResultId "$golden") ]]
  else
    cmp -s "$tmp/stdout" "$tmp/want.json"
  fi
}

# case NAME EXPECT FAULT_HOST BOUND FAULT [ARGS...]
#   EXPECT ok (the right bytes, possibly after a retry) or fail (exit 1, a
#   line naming FAULT_HOST). FAULT is a function run once the tool has a job
#   on FAULT_HOST ("before": run first), BOUND the seconds it may take.
case_no=0
run_case() {
  local name=$1 expect=$2 host=$3 bound=$4 fault=$5
  shift 5
  case_no=$((case_no + 1))
  local dir=$tmp/out-$case_no status=0 start=$SECONDS elapsed named partial
  if [[ $fault == before:* ]]; then "${fault#before:}" "$host"; fi
  run_tool "$dir" "$@" &
  local pid=$!
  if [[ $fault != before:* && $fault != none ]]; then
    local deadline=$((SECONDS + 30))
    until hosts_has_session "$host" || ((SECONDS > deadline)); do sleep 0.05; done
    hosts_has_session "$host" || fail "$name: no job reached $host"
    "$fault" "$host"
  fi
  wait "$pid" || status=$?
  elapsed=$((SECONDS - start))
  named=$(grep -m1 -E "(on|lost|refused|full).* $host(;|$| )|on $host\b" "$tmp/stderr" || true)
  partial=$(final_files "$dir" | tr '\n' ' ')
  echo "hosts-test $mode: $name: exit $status in ${elapsed} s; ${named:-no line names $host}; under final names: ${partial:-nothing}"
  ((elapsed <= bound)) || fail "$name: took ${elapsed} s, more than $bound s"
  if [[ $expect == ok ]]; then
    ((status == 0)) || fail "$name: exit status $status: $(cat "$tmp/stderr")"
    right_bytes "$dir" || fail "$name: not the bytes of the local run"
    [[ $host == - || -n $named ]] || fail "$name: no line names $host: $(cat "$tmp/stderr")"
  else
    ((status == 1)) || fail "$name: exit status $status, not 1: $(cat "$tmp/stderr")"
    [[ -n $named ]] || fail "$name: no line names $host: $(cat "$tmp/stderr")"
    [[ -z $partial ]] || fail "$name: left $partial"
    [[ ! -s $tmp/stdout ]] || fail "$name: printed a result"
  fi
}

kill_sshd() { hosts_kill_sshd "$1"; }
drop_link() { hosts_link "$1" down; }
fill_disk() { hosts_exec "$1" sh -c 'cat /dev/zero >/tmp/filler 2>/dev/null; true'; }
heal() {  # every host as it was
  local name
  for name in h1 h2 h3; do
    hosts_link "$name" up
    hosts_slow "$name" off
    hosts_exec "$name" rm -f /tmp/filler
    if [[ -z ${HOSTS_SSHD[$name]} ]]; then hosts_restart_sshd "$name"; fi
  done
  for name in h1 h2 h3; do
    testlib_wait_for 20 "sshd on $name" ssh -n -F "$HOSTS_SSH_CONFIG" -o ConnectTimeout=2 "$name" true
  done
}

hosts=h1,h2,h3
[[ $mode == round ]] || hosts=2/h1,2/h2,2/h3
# Mid-job faults need a job that is still running: h2's link is slowed so
# that shipping to it takes a few seconds.
slow_h2() { hosts_slow h2 4mbit; }

run_case "all hosts up" ok - 30 none --hosts "$hosts"
for retry in 1 0; do
  if ((retry)); then expect=ok; else expect=fail; fi
  slow_h2
  run_case "sshd killed mid-job, --retries $retry" "$expect" h2 60 kill_sshd --hosts "$hosts" --retries "$retry"
  heal
  slow_h2
  run_case "link dropped mid-job, --retries $retry" "$expect" h2 $((host_timeout * 3 + 30)) drop_link \
    --hosts "$hosts" --retries "$retry"
  heal
  run_case "disk full, --retries $retry" "$expect" h3 60 before:fill_disk --hosts "$hosts" --retries "$retry"
  heal
done
run_case "sshd gone before the run" ok h1 60 before:kill_sshd --hosts "$hosts"
heal
# One host only: nowhere else to go.
run_case "the only host's link dropped" fail h2 $((host_timeout * 3 + 30)) before:drop_link --hosts h2
heal
echo "hosts-test $mode: passed"
