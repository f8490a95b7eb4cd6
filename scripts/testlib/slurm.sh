# Sourced by tests: a throw-away single-node Slurm cluster on 127.0.0.1
# (munged, slurmctld and slurmd in the foreground of background jobs), with
# no cgroups, accounting or mail.
#
#   slurm_start DIR   start it; DIR keeps the key, configuration, state and
#                     logs. Exports SLURM_CONF (set before any Slurm command:
#                     without it a client looks the cluster up over DNS).
#                     Returns once the node is idle.
#   slurm_stop        cancel every job, stop slurmd, slurmctld, then munged,
#                     each by process id (TERM, then KILL).
#
# Needs root (slurmd runs jobs as their user) and the slurm-wlm and munge
# packages.

# shellcheck source=sshd.sh
source "$(dirname "${BASH_SOURCE[0]}")/sshd.sh"  # testlib_stop_pid

slurm__free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

slurm_start() {
  local dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  SLURM_DIR=$dir
  SLURM_PIDS=()
  # munged's socket folder, and every folder above it, must be searchable.
  chmod 755 "$dir"
  mkdir -p "$dir/munge" "$dir/state" "$dir/spool"
  chmod 755 "$dir/munge"
  mungekey --create --keyfile="$dir/munge/munge.key" >/dev/null 2>&1 ||
    mungekey -c -k "$dir/munge/munge.key"
  chmod 600 "$dir/munge/munge.key"
  munged --foreground --force --socket="$dir/munge/munge.socket" \
    --key-file="$dir/munge/munge.key" --pid-file="$dir/munge/munged.pid" \
    --log-file="$dir/munge/munged.log" --seed-file="$dir/munge/munged.seed" \
    >"$dir/munge/stdout.log" 2>&1 &
  SLURM_PIDS+=($!)
  : >"$dir/plugstack.conf"
  local node
  node=$(slurmd -C | head -1 | sed -E 's/^NodeName=[^ ]+/NodeName=localhost NodeAddr=127.0.0.1/')
  cat >"$dir/slurm.conf" <<CONF
ClusterName=fanouttest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$(slurm__free_port)
SlurmdPort=$(slurm__free_port)
SlurmUser=$(id -un)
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
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
MailProg=/bin/true
PlugStackConfig=$dir/plugstack.conf
MinJobAge=5
ReturnToService=2
$node
PartitionName=main Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$dir/slurm.conf
  slurmctld -D -f "$SLURM_CONF" >"$dir/slurmctld.out" 2>&1 &
  SLURM_PIDS+=($!)
  slurmd -D -N localhost -f "$SLURM_CONF" >"$dir/slurmd.out" 2>&1 &
  SLURM_PIDS+=($!)
  printf '%s\n' "${SLURM_PIDS[@]}" >"$dir/pids"
  local tries=0
  until sinfo -h -N -o '%T' 2>/dev/null | grep -qx idle; do
    if ((++tries > 150)); then
      echo "Slurm did not come up:" >&2
      tail -n 20 "$dir"/*.log "$dir"/*.out "$dir/munge/munged.log" >&2 || true
      slurm_stop
      return 1
    fi
    sleep 0.2
  done
}

slurm_stop() {
  if [[ -n ${SLURM_CONF:-} ]]; then
    scancel --full --quiet --user "$(id -un)" 2>/dev/null || true
  fi
  local k
  # slurmd, slurmctld, then munged: the reverse of the start order.
  for ((k = ${#SLURM_PIDS[@]} - 1; k >= 0; k--)); do
    testlib_stop_pid "${SLURM_PIDS[k]}"
  done
  SLURM_PIDS=()
}
