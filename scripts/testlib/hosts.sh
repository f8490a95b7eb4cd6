# shellcheck shell=bash
# Sourced by tests: test hosts on this machine, each a network namespace with
# a veth link into a bridge made here, an address in a /24 that exists only on
# that bridge (no route anywhere else: a host can reach nothing but the other
# hosts and this machine's end of the bridge), and its own mounts: a holder
# process per host, in a mount namespace of its own, puts private file systems
# on /tmp, /run, /var/tmp, the home folder and any folder asked for, so that no
# two hosts share a file by accident.
#
#   hosts_start DIR NAME...   (after testlib_begin) make the hosts. DIR, a new
#                     folder, keeps each host's own folder DIR/NAME, the only
#                     part of this machine's /tmp a host sees (at the same
#                     path). Sets HOSTS_IP[NAME]. Options, set before the call:
#                     HOSTS_PRIVATE  more folders each host gets empty and
#                                    private (e.g. the repository, so that a
#                                    script must ship what it runs)
#                     HOSTS_SHARED   folders all hosts see as this machine does,
#                                    also where they lie under a private one (at the
#                                    same path: a shared file system)
#                     HOSTS_CGROUPS  1: this machine's cgroup mounts inside
#                                    the hosts too (slurmd needs them)
#   hosts_exec NAME COMMAND...     run COMMAND inside host NAME.
#   hosts_daemon NAME LOG COMMAND...
#                     testlib_daemon inside host NAME (stopped by process id).
#   hosts_sshd NAME...  an sshd on each host (port 22 of its address) taking one
#                     key made here; writes HOSTS_SSH_CONFIG, which names the
#                     hosts (nothing asks a resolver), and exports PARALLEL_SSH
#                     and RSYNC_RSH as "ssh -F HOSTS_SSH_CONFIG". The config sets
#                     no time-outs: those are the scripts' own.
#   hosts_kill_sshd NAME   kill NAME's sshd and every session it runs (by pid).
#   hosts_restart_sshd NAME
#   hosts_link NAME up|down   raise or drop NAME's link.
#   hosts_slow NAME RATE      limit what this machine sends to NAME (tc tbf),
#                     e.g. 4mbit; "off" removes the limit.
#
# At exit the daemons go first (testlib), then the holders, then the
# namespaces, links and the bridge, by the names made here. Names carry this
# test's process id (fo<pid>...), and a start removes whatever a killed test
# of an earlier process left under such names. Needs root and iproute2;
# hosts_need exits 77 (skipped) otherwise.

# shellcheck source=sshd.sh
source "$(dirname "${BASH_SOURCE[0]}")/sshd.sh"
# shellcheck source=slurm.sh
source "$(dirname "${BASH_SOURCE[0]}")/slurm.sh"

hosts_need() {
  testlib_need ip unshare nsenter mount tc
  if [[ $(id -u) != 0 ]]; then
    echo "skipped: test hosts in network namespaces need root"
    exit 77
  fi
  if ! ip netns add "fo$$-probe" 2>/dev/null; then
    echo "skipped: this machine cannot make network namespaces"
    exit 77
  fi
  ip netns del "fo$$-probe"
}

hosts__reap_stale() {
  local name pid
  for name in $(ip -o link show type bridge 2>/dev/null | sed -nE 's/^[0-9]+: (fo[0-9]+br)[:@].*/\1/p') \
    $(ip netns list 2>/dev/null | sed -nE 's/^(fo[0-9]+-[^ ]+).*/\1/p'); do
    pid=${name#fo}
    pid=${pid%%[!0-9]*}
    kill -0 "$pid" 2>/dev/null && continue
    if [[ $name == *br ]]; then ip link del "$name" 2>/dev/null; else ip netns del "$name" 2>/dev/null; fi
  done
  return 0
}

hosts_start() {
  local dir=$1 name k=0 octet
  shift
  hosts__reap_stale
  mkdir -m 0755 "$dir"
  HOSTS_DIR=$(cd "$dir" && pwd)
  HOSTS_TAG=fo$$
  HOSTS_BRIDGE=${HOSTS_TAG}br
  # A /24 no interface of this machine has.
  for octet in $(seq $(($$ % 200 + 20)) 254) $(seq 20 254); do
    ip -4 -o addr show | grep -q " 10\.231\.$octet\." || break
  done
  HOSTS_NET=10.231.$octet
  declare -gA HOSTS_IP=() HOSTS_HOLDER=() HOSTS_SSHD=()
  HOSTS_NAMES=()
  testlib_on_exit after hosts__teardown
  ip link add "$HOSTS_BRIDGE" type bridge
  ip addr add "$HOSTS_NET.1/24" dev "$HOSTS_BRIDGE"
  ip link set "$HOSTS_BRIDGE" up
  : >"$HOSTS_DIR/hosts"
  for name in "$@"; do
    k=$((k + 1))
    HOSTS_IP[$name]=$HOSTS_NET.$((10 + k))
    echo "${HOSTS_IP[$name]} $name" >>"$HOSTS_DIR/hosts"
  done
  for name in "$@"; do
    HOSTS_NAMES+=("$name")
    ip netns add "$HOSTS_TAG-$name"
    ip link add "$HOSTS_TAG$name" type veth peer name eth0 netns "$HOSTS_TAG-$name"
    ip link set "$HOSTS_TAG$name" master "$HOSTS_BRIDGE" up
    ip -n "$HOSTS_TAG-$name" addr add "${HOSTS_IP[$name]}/24" dev eth0
    ip -n "$HOSTS_TAG-$name" link set eth0 up
    ip -n "$HOSTS_TAG-$name" link set lo up
    mkdir -m 0755 "$HOSTS_DIR/$name"
    cp "$HOSTS_DIR/hosts" "$HOSTS_DIR/$name/hosts"
    hosts__write_holder "$HOSTS_DIR/$name/holder.sh"
    testlib_daemon "$HOSTS_DIR/$name.holder.log" ip netns exec "$HOSTS_TAG-$name" \
      unshare -m -u bash "$HOSTS_DIR/$name/holder.sh" "$name" "$HOSTS_DIR/$name"
    HOSTS_HOLDER[$name]=$TESTLIB_PID
  done
  for name in "$@"; do
    testlib_wait_for 10 "host $name" test -e "$HOSTS_DIR/$name/ready" || return 1
  done
}

hosts__write_holder() {
  local cgroups=""
  if [[ ${HOSTS_CGROUPS:-0} == 1 ]]; then
    cgroups=$(awk '$2 ~ "^/sys/fs/cgroup" && $3 ~ /^(tmpfs|cgroup2?)$/ { print $3, $2, $4 }' /proc/mounts)
  fi
  {
    echo 'set -euo pipefail'
    echo 'name=$1 own=$2'
    echo 'mount --make-rprivate /'
    echo 'hostname "$name"'
    echo 'exec {own_fd}<"$own"'
    local k=0 path
    for path in ${HOSTS_SHARED:-}; do
      echo "exec {shared_$k}<'$path'"
      k=$((k + 1))
    done
    for path in /tmp /run /var/tmp "$HOME" ${HOSTS_PRIVATE:-}; do
      # A private folder may lie under one mounted just before (a checkout
      # under /tmp): make its mount point in the new file system.
      echo "mkdir -p '$path' && mount -t tmpfs -o size=${HOSTS_TMPFS_SIZE:-64m},mode=0755 tmpfs '$path'"
    done
    echo 'chmod 1777 /tmp /var/tmp'
    echo 'mkdir -p "$own"'
    # --no-canonicalize: the source is the open folder, not its path (which
    # now leads into the new /tmp).
    echo 'mount --no-canonicalize --bind "/proc/self/fd/$own_fd" "$own"'
    k=0
    for path in ${HOSTS_SHARED:-}; do
      echo "mkdir -p '$path'"
      echo "mount --no-canonicalize --bind \"/proc/self/fd/\$shared_$k\" '$path'"
      k=$((k + 1))
    done
    echo 'mount --bind "$own/hosts" /etc/hosts'
    echo 'mkdir -m 0755 /run/sshd'
    if [[ -n $cgroups ]]; then
      echo 'mount -t tmpfs -o mode=0755 tmpfs /sys/fs/cgroup'
      local type where opts
      while read -r type where opts; do
        [[ $type == tmpfs ]] && continue
        echo "mkdir -p '$where' && mount -t $type -o '$opts' cgroup '$where'"
      done <<<"$cgroups"
    fi
    echo 'echo ready >"$own/ready"'
    echo 'exec sleep infinity {own_fd}<&-'
  } >"$1"
}

hosts_exec() {
  local name=$1
  shift
  nsenter -t "${HOSTS_HOLDER[$name]}" -m -u -n -- "$@"
}

hosts_daemon() {
  local name=$1 log=$2
  shift 2
  testlib_daemon "$log" nsenter -t "${HOSTS_HOLDER[$name]}" -m -u -n -- "$@"
}

hosts_link() {
  ip -n "$HOSTS_TAG-$1" link set eth0 "$2"
}

hosts_slow() {
  if [[ $2 == off ]]; then
    tc qdisc del dev "$HOSTS_TAG$1" root 2>/dev/null || true
  else
    tc qdisc replace dev "$HOSTS_TAG$1" root tbf rate "$2" burst 32kbit latency 400ms
  fi
}

hosts_sshd() {
  local name own
  ssh-keygen -q -t ed25519 -N '' -f "$HOSTS_DIR/client_key"
  HOSTS_SSH_CONFIG=$HOSTS_DIR/ssh_config
  : >"$HOSTS_SSH_CONFIG" >"$HOSTS_DIR/known_hosts"
  for name in "$@"; do
    own=$HOSTS_DIR/$name
    ssh-keygen -q -t ed25519 -N '' -f "$own/host_key"
    cp "$HOSTS_DIR/client_key.pub" "$own/authorized_keys"
    cat >"$own/sshd_config" <<CONF
ListenAddress ${HOSTS_IP[$name]}
Port 22
HostKey $own/host_key
PidFile $own/sshd.pid
AuthorizedKeysFile $own/authorized_keys
$(sshd_common_config)
CONF
    echo "${HOSTS_IP[$name]} $(cut -d' ' -f1,2 "$own/host_key.pub")" >>"$HOSTS_DIR/known_hosts"
    cat >>"$HOSTS_SSH_CONFIG" <<CONF
Host $name
  HostName ${HOSTS_IP[$name]}
  Port 22
  User $(id -un)
  IdentityFile $HOSTS_DIR/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $HOSTS_DIR/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
CONF
    hosts_restart_sshd "$name"
  done
  export PARALLEL_SSH="ssh -F $HOSTS_SSH_CONFIG"
  export RSYNC_RSH=$PARALLEL_SSH
  for name in "$@"; do
    testlib_wait_for 20 "sshd on $name" ssh -n -F "$HOSTS_SSH_CONFIG" -o ConnectTimeout=2 "$name" true ||
      return 1
  done
}

hosts_restart_sshd() {
  local own=$HOSTS_DIR/$1
  # By absolute path: sshd re-executes itself.
  hosts_daemon "$1" "$own/sshd.log" /usr/sbin/sshd -D -e -f "$own/sshd_config"
  HOSTS_SSHD[$1]=$TESTLIB_PID
}

hosts_kill_sshd() {
  local pid=${HOSTS_SSHD[$1]} k
  [[ -n $pid ]] || return 0
  for k in $(hosts__below "$pid") "$pid"; do kill -KILL "$k" 2>/dev/null || true; done
  wait "$pid" 2>/dev/null || true
  HOSTS_SSHD[$1]=""
}

hosts__below() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    hosts__below "$child"
  done
}

# Whether NAME's sshd has a session open (a child of the listener).
hosts_has_session() {
  [[ -n ${HOSTS_SSHD[$1]} && -n $(pgrep -P "${HOSTS_SSHD[$1]}") ]]
}

hosts__teardown() {
  local name pid
  # What the daemons left running inside a host (a session's commands).
  for name in "${HOSTS_NAMES[@]}"; do
    pid=${HOSTS_HOLDER[$name]:-}
    [[ -n $pid ]] && testlib_stop_pid "$pid"
  done
  for name in "${HOSTS_NAMES[@]}"; do
    for pid in $(ip netns pids "$HOSTS_TAG-$name" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$HOSTS_TAG-$name" 2>/dev/null
  done
  ip link del "$HOSTS_BRIDGE" 2>/dev/null
  return 0
}

# hosts_slurm DIR CONTROLLER NODE...   (after hosts_start with HOSTS_CGROUPS=1
#                     and DIR among HOSTS_SHARED) a Slurm cluster over the
#                     hosts: munged on each, slurmctld on CONTROLLER, slurmd on
#                     each NODE (2 processors each). DIR keeps the key, the
#                     configuration and the logs; each host's state, spool and
#                     munge socket are under its private /run. Exports
#                     SLURM_CONF (run Slurm commands with hosts_exec CONTROLLER:
#                     the munge socket is that host's). At exit the jobs are
#                     cancelled before the daemons stop.
hosts_slurm() {
  local dir=$1 ctl=$2 name
  shift 2
  HOSTS_SLURM_CTL=$ctl
  export SLURM_CONF=$dir/slurm.conf
  mungekey --create --keyfile="$dir/munge.key"
  chmod 0600 "$dir/munge.key"
  : >"$dir/plugstack.conf"
  {
    cat <<CONF
ClusterName=fanout-hosts
SlurmctldHost=$ctl(${HOSTS_IP[$ctl]})
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=/run/munge/munge.socket
StateSaveLocation=/run/slurm/state
SlurmdSpoolDir=/run/slurm/spool
SlurmctldPidFile=/run/slurm/slurmctld.pid
SlurmdPidFile=/run/slurm/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd-%n.log
PlugStackConfig=$dir/plugstack.conf
$(slurm_common_conf)
CONF
    for name in "$@"; do
      echo "NodeName=$name NodeAddr=${HOSTS_IP[$name]} CPUs=2 RealMemory=2000 State=UNKNOWN"
    done
    echo "PartitionName=main Nodes=$(IFS=,; echo "$*") Default=YES MaxTime=INFINITE State=UP"
  } >"$SLURM_CONF"
  HOSTS_SLURM_NODES=("$@")
  for name in "$ctl" "$@"; do
    hosts_exec "$name" mkdir -m 0755 -p /run/munge /run/slurm/state /run/slurm/spool
    hosts_daemon "$name" "$dir/munged-$name.out" munged --foreground --force \
      --socket=/run/munge/munge.socket --key-file="$dir/munge.key" \
      --pid-file=/run/munge/munged.pid --log-file=/run/munge/munged.log \
      --seed-file=/run/munge/munged.seed
  done
  for name in "$ctl" "$@"; do
    testlib_wait_for 10 "munged on $name" hosts_exec "$name" test -S /run/munge/munge.socket || return 1
  done
  testlib_on_exit before hosts__slurm_cancel
  hosts_daemon "$ctl" "$dir/slurmctld.out" slurmctld -D -i -f "$SLURM_CONF"
  for name in "$@"; do
    hosts_daemon "$name" "$dir/slurmd-$name.out" slurmd -D -N "$name" -f "$SLURM_CONF"
  done
  testlib_wait_for 20 slurmctld hosts_exec "$ctl" bash -c 'scontrol ping | grep -q UP' || return 1
  testlib_wait_for 30 "the Slurm nodes" hosts_exec "$ctl" \
    bash -c '[[ $(sinfo -h -o %t | sort -u) == idle ]]'
}

hosts__slurm_cancel() {
  local deadline=$((SECONDS + 15)) pid
  hosts_exec "$HOSTS_SLURM_CTL" scancel --full --quiet --user root 2>/dev/null || true
  while [[ -n $(hosts_exec "$HOSTS_SLURM_CTL" squeue -h -o %i 2>/dev/null) ]] && ((SECONDS < deadline)); do
    sleep 0.2
  done
  # slurmstepd is no child of slurmd: this cluster's, by their environment.
  for pid in $(pgrep -x slurmstepd); do
    grep -qzx "SLURM_CONF=$SLURM_CONF" "/proc/$pid/environ" 2>/dev/null && testlib_stop_pid "$pid"
  done
  return 0
}
