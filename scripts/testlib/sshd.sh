# shellcheck shell=bash
# Sourced by tests: a throw-away sshd on 127.0.0.1 that accepts one fresh key
# for the current user, and the client configuration to reach it.
#
#   sshd_start DIR [NAME...]
#                     start it (after testlib_begin); DIR, a new folder,
#                     keeps keys, configurations and the log. Each NAME
#                     (default fanout-test-host) is a Host of the client
#                     configuration that reaches this one server. Sets
#                     SSHD_HOST (the first NAME), SSHD_PORT, SSHD_PID and
#                     SSHD_CLIENT_CONFIG, and exports PARALLEL_SSH and RSYNC_RSH
#                     as "ssh -F $SSHD_CLIENT_CONFIG" for GNU parallel and rsync.
#                     It is stopped by process id at exit.
#   sshd_ensure_run_dir
#                     make /run/sshd again if it is gone: call it before each
#                     use of the server (see below).
#
# Nothing of the system's ssh configuration is read: the server gets its own
# -f file, the client its own -F file, host keys are checked against a
# known-hosts file written here. A session starts in DIR/home rather than the
# user's home folder, so that what a client leaves there stays in DIR.
#
# sshd needs /run/sshd at start and for every connection; only init makes it,
# and every sshd test on the machine shares it. It is made when missing and
# removed at exit only if this test made it and no other sshd is running.

# shellcheck source=daemons.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemons.sh"

# Whether this test made /run/sshd is kept in a file: a subshell may make it.
sshd_ensure_run_dir() {
  if [[ ! -d /run/sshd ]] && mkdir -m 0755 /run/sshd 2>/dev/null; then
    : >"$TESTLIB_TMP/made-run-sshd"
  fi
  return 0
}

sshd__remove_run_dir() {
  # A zombie sshd, waiting to be reaped, needs the folder no more.
  if [[ -e $TESTLIB_TMP/made-run-sshd ]] && ! pgrep -x -r D,R,S,T sshd >/dev/null; then
    rmdir /run/sshd 2>/dev/null || true
  fi
}

# A connection's sshd, and a command it runs, outlive the listener: every
# process below the listener goes first, the deepest first.
sshd__stop_sessions() {
  local pids pid
  [[ -n ${SSHD_PID:-} ]] || return 0
  pids=$(sshd__below "$SSHD_PID" | tac)
  for pid in $pids; do testlib_stop_pid "$pid"; done
}

sshd__below() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    sshd__below "$child"
  done
}

# What every throw-away sshd's configuration says besides its address, keys
# and files: keys only, no PAM, no forwarding, many connections at once.
sshd_common_config() {
  cat <<'CONF'
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
# The keys live under /tmp, whose mode StrictModes refuses.
StrictModes no
PermitRootLogin prohibit-password
AllowTcpForwarding no
X11Forwarding no
# GNU parallel opens several connections at once.
MaxStartups 100
MaxSessions 100
CONF
}

sshd_start() {
  local dir=$1
  shift
  local names=("${@:-fanout-test-host}")
  mkdir -m 0700 "$dir"
  dir=$(cd "$dir" && pwd)
  mkdir "$dir/home"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/client_key"
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  SSHD_PORT=$(testlib_free_port)
  SSHD_HOST=${names[0]}
  cat >"$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $SSHD_PORT
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
$(sshd_common_config)
SetEnv HOME=$dir/home
ForceCommand cd '$dir/home' && eval "\$SSH_ORIGINAL_COMMAND"
CONF
  echo "[127.0.0.1]:$SSHD_PORT $(cut -d' ' -f1,2 "$dir/host_key.pub")" >"$dir/known_hosts"
  SSHD_CLIENT_CONFIG=$dir/ssh_config
  cat >"$SSHD_CLIENT_CONFIG" <<CONF
Host ${names[*]}
  HostName 127.0.0.1
  Port $SSHD_PORT
  User $(id -un)
  IdentityFile $dir/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $dir/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
CONF
  export PARALLEL_SSH="ssh -F $SSHD_CLIENT_CONFIG"
  export RSYNC_RSH=$PARALLEL_SSH
  testlib_on_exit before sshd__stop_sessions
  testlib_on_exit after sshd__remove_run_dir
  sshd_ensure_run_dir
  # By absolute path: sshd re-executes itself.
  testlib_daemon "$dir/sshd.log" /usr/sbin/sshd -D -e -f "$dir/sshd_config"
  SSHD_PID=$TESTLIB_PID
  local deadline=$((SECONDS + 20))
  until ssh -n -F "$SSHD_CLIENT_CONFIG" "$SSHD_HOST" true 2>/dev/null; do
    if ((SECONDS >= deadline)) || ! kill -0 "$SSHD_PID" 2>/dev/null; then
      echo "$TESTLIB_NAME: sshd did not come up" >&2
      return 1
    fi
    sleep 0.1
  done
}
