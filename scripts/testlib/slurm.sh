# shellcheck shell=bash
# Sourced by tests: a throw-away single-node Slurm cluster on 127.0.0.1
# (munged, slurmctld and slurmd in the foreground of background jobs), with
# no cgroups, accounting or mail.
#
#   slurm_start DIR   start it (after testlib_begin); DIR, a new folder, keeps
#                     the key, configuration, state and logs. Exports SLURM_CONF
#                     first: a Slurm command without it looks the cluster up
#                     over DNS. Returns once the node is idle. At exit every
#                     job is cancelled and waited for, then slurmd, slurmctld
#                     and munged are stopped by process id.
#
# Needs root (slurmd runs jobs as their user) and the slurm-wlm and munge
# packages.

# shellcheck source=daemons.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemons.sh"

# What every throw-away cluster's configuration says besides its hosts, ports
# and files: no cgroups, accounting or mail.
slurm_common_conf() {
  cat <<'CONF'
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
# One processor per task, so that an array runs as wide as the machine.
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
ReturnToService=2
# Keeps sbatch --wait polling every 2 s; finished records go after 5 s.
MinJobAge=5
CONF
}

slurm_start() {
  local dir=$1
  mkdir "$dir"
  dir=$(cd "$dir" && pwd)
  export SLURM_CONF=$dir/slurm.conf
  # munged's socket folder, and every folder above it, must be searchable.
  mkdir -m 0755 "$dir/munge"
  chmod 0755 "$dir"
  mkdir "$dir/state" "$dir/spool"
  mungekey --create --keyfile="$dir/munge/munge.key"
  chmod 0600 "$dir/munge/munge.key"
  # --origin: the address in each credential, given rather than looked up.
  testlib_daemon "$dir/munged.out" munged --foreground --force --origin=127.0.0.1 \
    --socket="$dir/munge/munge.socket" --key-file="$dir/munge/munge.key" \
    --pid-file="$dir/munge/munged.pid" --log-file="$dir/munge/munged.log" \
    --seed-file="$dir/munge/munged.seed"
  testlib_wait_for 10 munged test -S "$dir/munge/munge.socket" || return 1
  local node
  node=$(slurmd -C | head -n 1 | sed -E 's/^NodeName=[^ ]+/NodeName=localhost NodeAddr=127.0.0.1/')
  : >"$dir/plugstack.conf"
  cat >"$SLURM_CONF" <<CONF
ClusterName=fanout-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$(testlib_free_port)
SlurmdPort=$(testlib_free_port)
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
PlugStackConfig=$dir/plugstack.conf
$(slurm_common_conf)
$node
PartitionName=main Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
  testlib_on_exit before slurm__cancel
  # -i: a cold start, no state of an earlier cluster to recover.
  testlib_daemon "$dir/slurmctld.out" slurmctld -D -i -f "$SLURM_CONF"
  testlib_daemon "$dir/slurmd.out" slurmd -D -N localhost -f "$SLURM_CONF"
  testlib_wait_for 20 slurmctld bash -c 'scontrol ping | grep -q UP' || return 1
  testlib_wait_for 30 "the Slurm node" bash -c '[[ $(sinfo -h -n localhost -o %t) == idle ]]'
}

# slurmstepd is no child of slurmd and outlives it: the jobs go first.
slurm__cancel() {
  scancel --full --quiet --user "$(id -un)" 2>/dev/null || true
  local deadline=$((SECONDS + 15)) pid
  while [[ -n $(squeue -h -o %i 2>/dev/null)$(slurm__steps) ]] && ((SECONDS < deadline)); do
    sleep 0.2
  done
  for pid in $(slurm__steps); do testlib_stop_pid "$pid"; done
}

# This cluster's step daemons: they have its SLURM_CONF from slurmd.
slurm__steps() {
  local pid
  for pid in $(pgrep -x slurmstepd); do
    if grep -qzx "SLURM_CONF=$SLURM_CONF" "/proc/$pid/environ" 2>/dev/null; then echo "$pid"; fi
  done
}
