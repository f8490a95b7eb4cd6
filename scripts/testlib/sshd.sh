# Sourced by tests: a throw-away sshd on 127.0.0.1 that accepts one fresh key
# for the current user, and the client configuration to reach it.
#
#   sshd_start DIR    start it; DIR (empty or new) keeps keys, configs, logs.
#                     Sets SSHD_HOST (a Host name of $SSHD_CLIENT_CONFIG),
#                     SSHD_PORT, SSHD_CLIENT_CONFIG, SSHD_PID.
#   sshd_stop         stop it by its process id (TERM, then KILL) and remove
#                     /run/sshd if sshd_start created it.
#
# Nothing of the system's ssh configuration is read: the server gets its own
# -f file, the client its own -F file (give both to rsync and GNU parallel
# with PARALLEL_SSH="ssh -F $SSHD_CLIENT_CONFIG"). Host keys are checked
# against a known-hosts file written here.

sshd__free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

sshd_start() {
  local dir=$1
  mkdir -p "$dir" && chmod 700 "$dir"
  dir=$(cd "$dir" && pwd)
  SSHD_DIR=$dir
  SSHD_CREATED_RUN=0
  if [[ ! -d /run/sshd ]]; then
    mkdir -m 0755 /run/sshd && SSHD_CREATED_RUN=1
  fi
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key" >/dev/null
  ssh-keygen -q -t ed25519 -N '' -f "$dir/client_key" >/dev/null
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  SSHD_PORT=$(sshd__free_port)
  SSHD_HOST=fanout-test-host
  cat >"$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $SSHD_PORT
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
StrictModes no
LogLevel ERROR
# GNU parallel opens several connections per job at once.
MaxStartups 100
MaxSessions 100
CONF
  echo "[127.0.0.1]:$SSHD_PORT $(cut -d' ' -f1,2 "$dir/host_key.pub")" >"$dir/known_hosts"
  SSHD_CLIENT_CONFIG=$dir/ssh_config
  cat >"$SSHD_CLIENT_CONFIG" <<CONF
Host $SSHD_HOST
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
  /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
  SSHD_PID=$!
  echo "$SSHD_PID" >"$dir/pids"
  local tries=0
  until ssh -F "$SSHD_CLIENT_CONFIG" "$SSHD_HOST" true 2>/dev/null; do
    if ((++tries > 50)) || ! kill -0 "$SSHD_PID" 2>/dev/null; then
      echo "sshd did not come up:" >&2
      cat "$dir/sshd.log" >&2
      sshd_stop
      return 1
    fi
    sleep 0.1
  done
}

# Stops a process by id: TERM, then KILL after about two seconds.
testlib_stop_pid() {
  local pid=$1 k
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for k in $(seq 20); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

sshd_stop() {
  if [[ -n ${SSHD_PID:-} ]]; then
    testlib_stop_pid "$SSHD_PID"
    SSHD_PID=
  fi
  if [[ ${SSHD_CREATED_RUN:-0} == 1 ]]; then
    rmdir /run/sshd 2>/dev/null || true
    SSHD_CREATED_RUN=0
  fi
}
