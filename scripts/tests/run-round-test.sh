#!/usr/bin/env bash
# scripts/tests/run-round-test.sh ENGINE BUILD_DIR
#
# Runs scripts/run-round.sh on one engine and requires round.json to be
# byte-identical to the golden round result. ENGINE is local, parallel, ssh
# (a throw-away sshd on 127.0.0.1 with its own config, keys and known-hosts),
# slurm (a throw-away single-node cluster: munged, slurmctld and slurmd on
# loopback ports), or failures (a corrupted request, a killed slice, a timed
# out slice and a response tampered with before the merge, each of which must
# end non-zero with no round result). Every daemon is stopped by its process
# id and every file removed, also when the test fails.
set -euo pipefail

engine=$1
build=$(cd "$2" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
golden="$root/src/bin/vantrel-torvo-grid-merge/tests/testdata/round-result.json"
runner="$build/src/bin/vantrel-torvo-grid-slice-v1/vantrel-torvo-grid-slice-v1"

tmp=$(mktemp -d /tmp/torvo-round-test.XXXXXX)
chmod 755 "$tmp"
daemons=()  # "pid name" in start order
made_run_sshd=0
slurm_ready=0

# Stops a process by id: TERM, then KILL after a bound.
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$? i
  if ((slurm_ready)); then scancel --full --quiet -u "$(id -un)" 2>/dev/null || true; fi
  # The last started first: slurmd, slurmctld, then munged.
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do stop_pid "${daemons[i]%% *}"; done
  # Only if this test made it, and no other sshd (another test's) still needs it.
  if ((made_run_sshd)) && ! pgrep -x sshd >/dev/null; then rmdir /run/sshd 2>/dev/null || true; fi
  if ((status != 0)); then
    for log in "$tmp"/ssh/sshd.log "$tmp"/slurm/*.out; do
      [[ -s $log ]] && { echo "== $log" >&2; tail -n 20 "$log" >&2; }
    done
  fi
  rm -rf "$tmp"
  if ((status != 0)); then echo "run-round-test $engine: FAILED" >&2; fi
  exit "$status"
}
trap cleanup EXIT

fail() {
  echo "run-round-test $engine: $*" >&2
  exit 1
}

# Runs a daemon in the foreground with a bound on its life: should this test
# itself be killed before its trap runs, nothing it started outlives it long.
# It replaces the background subshell, so $! is its process id, and the TERM
# that stops it by that id reaches the daemon through timeout.
daemon() { exec timeout -k 5 170 "$@"; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "$what did not come up in ${limit} s"
    sleep 0.1
  done
}

expect_golden_round() {  # expect_golden_round OUT_DIR PRINTED_ID
  cmp "$1/round.json" "$golden" || fail "round.json differs from the golden round result"
  local id
  id=$(jq -r .roundResultId "$golden")
  [[ $2 == "$id" ]] || fail "printed '$2', expected $id"
  echo "run-round-test $engine: round.json is the golden round result ($id)"
}

run_round() {
  bash "$root/scripts/run-round.sh" --build "$build" "$@"
}

# sshd needs its privilege separation folder at start and for every
# connection; only init makes it. Another test's sshd may come and go with
# it, so it is made again whenever it is missing.
ensure_run_sshd() {
  if [[ ! -d /run/sshd ]]; then
    mkdir -m 755 /run/sshd 2>/dev/null && made_run_sshd=1
  fi
  return 0
}

start_sshd() {
  local dir=$tmp/ssh port
  mkdir -m 700 "$dir"
  port=$(free_port)
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowTcpForwarding no
X11Forwarding no
EOF
  echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$dir/host_key.pub")" >"$dir/known_hosts"
  # Two names for the one server: the round is spread over two "hosts".
  cat >"$dir/ssh_config" <<EOF
Host torvo-a torvo-b
  HostName 127.0.0.1
  Port $port
  User $(id -un)
  IdentityFile $dir/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $dir/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 5
EOF
  ensure_run_sshd
  daemon /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
  daemons+=("$! sshd")
  export PARALLEL_SSH="ssh -F $dir/ssh_config"
  wait_for 10 "sshd" ssh -n -F "$dir/ssh_config" torvo-a true
}

start_slurm() {
  local dir=$tmp/slurm ctld_port node_port node_line
  mkdir -p "$dir/state" "$dir/spool" "$dir/munge"
  chmod 755 "$dir" "$dir/munge"
  export SLURM_CONF=$dir/slurm.conf  # before any Slurm command: no DNS look-up
  mungekey --create --keyfile="$dir/munge/munge.key" 2>/dev/null ||
    /usr/sbin/mungekey --create --keyfile="$dir/munge/munge.key"
  chmod 600 "$dir/munge/munge.key"
  daemon munged --foreground --force --key-file="$dir/munge/munge.key" \
    --socket="$dir/munge/munge.socket" --pid-file="$dir/munge/munged.pid" \
    --log-file="$dir/munge/munged.log" --seed-file="$dir/munge/munged.seed" \
    >"$dir/munged.out" 2>&1 &
  daemons+=("$! munged")
  wait_for 10 "munged" test -S "$dir/munge/munge.socket"
  ctld_port=$(free_port)
  node_port=$(free_port)
  node_line=$(slurmd -C | head -n 1 | sed -E 's/^NodeName=[^ ]+/NodeName=localhost NodeAddr=127.0.0.1/')
  : >"$dir/plugstack.conf"
  cat >"$SLURM_CONF" <<EOF
ClusterName=torvo-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
PlugStackConfig=$dir/plugstack.conf
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
ReturnToService=2
MinJobAge=5
$node_line
PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
  daemon slurmctld -D -i -f "$SLURM_CONF" >"$dir/slurmctld.out" 2>&1 &
  daemons+=("$! slurmctld")
  daemon slurmd -D -N localhost -f "$SLURM_CONF" >"$dir/slurmd.out" 2>&1 &
  daemons+=("$! slurmd")
  slurm_ready=1
  wait_for 20 "slurmctld" bash -c 'scontrol ping | grep -q UP'
  wait_for 20 "the slurm node" bash -c '[[ $(sinfo -h -n localhost -o %t) == idle ]]'
}

# A slice program that stands in for the real one, to make one slice fail in
# a given way: make_wrapper SLICE kill|sleep|tamper. The settings are written
# into the script, which may run on an ssh host or a Slurm node.
make_wrapper() {
  cat >"$tmp/wrapper.sh" <<EOF
#!/usr/bin/env bash
input=\$(cat)
if grep -q '"sliceIndex": *$1\\b' <<<"\$input"; then
  case $2 in
    kill) kill -KILL \$\$ ;;
    sleep) sleep 30 ;;
    tamper)
      "$runner" <<<"\$input" | sed 's/"qualityScore":3.208/"qualityScore":9.208/g'
      exit "\${PIPESTATUS[0]}"
      ;;
  esac
fi
exec "$runner" <<<"\$input"
EOF
  chmod +x "$tmp/wrapper.sh"
}

expect_refused() {  # expect_refused WHAT STDERR_PART ARGS...
  local what=$1 part=$2 status=0
  shift 2
  run_round --out "$tmp/out" "$@" >"$tmp/stdout" 2>"$tmp/stderr" || status=$?
  ((status != 0)) || fail "$what: run-round succeeded"
  [[ ! -e $tmp/out/round.json ]] || fail "$what: a round.json was written"
  [[ ! -s $tmp/stdout ]] || fail "$what: printed $(cat "$tmp/stdout")"
  grep -q -- "$part" "$tmp/stderr" || fail "$what: stderr lacks '$part': $(cat "$tmp/stderr")"
  echo "run-round-test $engine: $what: refused ($(grep -m1 -- "$part" "$tmp/stderr"))"
}

case $engine in
  local | parallel)
    export PARALLEL_HOME=$tmp/parallel-home
    id=$(run_round --engine "$engine" --out "$tmp/out")
    expect_golden_round "$tmp/out" "$id"
    ;;
  ssh)
    start_sshd
    ensure_run_sshd
    id=$(run_round --engine ssh --hosts torvo-a,torvo-b --out "$tmp/out")
    expect_golden_round "$tmp/out" "$id"
    make_wrapper 1 kill
    ensure_run_sshd
    expect_refused "a slice killed on its host" "slice 1 killed" --engine ssh --hosts torvo-a \
      --runner "$tmp/wrapper.sh"
    ;;
  slurm)
    start_slurm
    id=$(run_round --engine slurm --out "$tmp/out")
    expect_golden_round "$tmp/out" "$id"
    make_wrapper 0 kill
    expect_refused "a slice killed on its node" "slice 0 killed" --engine slurm \
      --runner "$tmp/wrapper.sh"
    ;;
  failures)
    mkdir "$tmp/requests"
    cp "$root"/pinned/requests/slice-*.json "$tmp/requests/"
    sed -i 's/"feeBps": *\([0-9]\)/"feeBps": 9\1/' "$tmp/requests/slice-1.json"
    cmp -s "$tmp/requests/slice-1.json" "$root/pinned/requests/slice-1.json" &&
      fail "the request was not corrupted"
    expect_refused "a corrupted slice request" "slice 1 failed with exit status 1: slice content address mismatch" \
      --engine local --requests "$tmp/requests"
    make_wrapper 2 kill
    expect_refused "a slice killed mid-run" "slice 2 killed" --engine local --runner "$tmp/wrapper.sh"
    export PARALLEL_HOME=$tmp/parallel-home
    expect_refused "a slice killed mid-run, parallel" "slice 2 killed" --engine parallel \
      --runner "$tmp/wrapper.sh"
    make_wrapper 1 sleep
    expect_refused "a slice that outlives its time" "slice 1 timed out after 1 s" --engine local \
      --runner "$tmp/wrapper.sh" --timeout 1
    make_wrapper 0 tamper
    expect_refused "a response tampered with before the merge" "slice-0.json: rejected: receipt.body" \
      --engine local --runner "$tmp/wrapper.sh"
    ;;
  *)
    fail "unknown engine $engine"
    ;;
esac
