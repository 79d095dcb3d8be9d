# shellcheck shell=bash
# The simulated testbed: accounts, nodes, ansible and the service inside private namespaces.
# Sourced by testbed/integration and testbed/demo. The calling script runs twice: on the host
# it checks the machine and re-runs itself through tb_enter inside fresh network, mount and
# PID namespaces; inside, tb_setup builds the testbed. Whatever is made inside lives in those
# namespaces and a tmpfs, so it all goes when the namespaces' first process ends.

TB_DIR=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
TB_CHECKOUT=$(dirname "$TB_DIR")
. "$TB_CHECKOUT/packaging/site.sh"
TB_FILES_ROOT=$ZUL_FILES_ROOT
. "$TB_CHECKOUT/packaging/machine.sh"

# Looked up when needed, not when sourced: the demo installs python3 after sourcing this.
tb_python() { command -v /usr/bin/python3 || command -v python3; }

# ---------------------------------------------------------------------------- on the host

# Prints why this machine cannot run the testbed, and fails when it can.
tb_missing() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "needs root (accounts, runuser and mounts are made inside private namespaces)"
    return 0
  fi
  local prog
  for prog in ssh ssh-keygen ansible-playbook runuser unshare ip python3; do
    if ! command -v "$prog" >/dev/null 2>&1; then
      echo "missing $prog (install the packages in testbed/packages)"
      return 0
    fi
  done
  if [ ! -x "$(zul_sshd)" ]; then
    echo "no sshd unpacked in $ZUL_SSHD_CACHE (./test.sh or ./testbed/demo as root does it)"
    return 0
  fi
  if ! unshare --net --mount --pid --fork --propagation private true 2>/dev/null; then
    echo "cannot create network, mount and PID namespaces here"
    return 0
  fi
  return 1
}

# Runs "$0" "$@" again inside fresh namespaces and exits with its status. The namespaces'
# first process is that inner run; when it ends, the kernel ends every process left inside
# and drops its mounts. On the host only an empty folder under /tmp is made, and removed.
tb_enter() {
  TB_ROOT=$(mktemp -d /tmp/zul-testbed.XXXXXX)
  TB_HOST_NET=$(readlink /proc/self/ns/net)
  export TB_ROOT TB_HOST_NET TB_INSIDE=1
  trap tb_leave EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  # Started under job control, the inner run gets a process group of its own and does not
  # start with SIGINT ignored; Ctrl-C reaches this script, whose trap ends the inner run.
  # Without job control, wait returns as soon as a trapped signal comes.
  set -m
  unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private \
    -- "$0" "$@" &
  TB_ENTER_PID=$!
  set +m
  local rc=0
  wait "$TB_ENTER_PID" || rc=$?
  TB_ENTER_PID=
  exit "$rc"
}

tb_leave() {
  local rc=$?
  if [ -n "${TB_ENTER_PID:-}" ]; then
    # unshare ignores SIGINT and SIGTERM while it waits for the inner run; its death sends
    # SIGKILL to that run (--kill-child), which empties the namespaces.
    kill -KILL "$TB_ENTER_PID" 2>/dev/null || true
    wait "$TB_ENTER_PID" 2>/dev/null || true
    echo "testbed: stopped; its namespaces, mounts and processes are gone" >&2
  fi
  # Only the empty mount point is on the host; the tmpfs on it lived in the namespace.
  rm -rf --one-file-system -- "$TB_ROOT"
  exit "$rc"
}

# ---------------------------------------------------------------------------- inside

# Refuses to go on unless this runs in the testbed's own network namespace, loopback only.
tb_require_private_net() {
  local links
  links=$(ip -o link show | awk -F': ' '{print $2}' | tr '\n' ' ')
  if [ -z "${TB_HOST_NET:-}" ] || [ "$(readlink /proc/self/ns/net)" = "$TB_HOST_NET" ] ||
    [ "$links" != "lo " ] || [ "$$" -ne 1 ]; then
    echo "testbed: refusing to start servers outside the testbed's network namespace" >&2
    exit 2
  fi
}

# Builds the testbed: loopback, tmpfs work area, /etc copy with the two accounts, /run,
# /home with the operator, ansible's configuration. $1 is the zul-launcher to run.
tb_setup() {
  tb_require_private_net
  TB_LAUNCHER_SRC=$(readlink -f "$1")
  TB_PIDS=()
  trap tb_teardown EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  ip link set lo up
  mount -t tmpfs -o mode=0755,size=512m zul-testbed "$TB_ROOT"
  mkdir -p "$TB_ROOT"/{checkout,build,accounts,etc,nodes,work/toflash,work/staging,log}
  tb_bind_ro "$TB_CHECKOUT" "$TB_ROOT/checkout"
  tb_bind_ro "$(dirname "$TB_LAUNCHER_SRC")" "$TB_ROOT/build"
  TB_LAUNCHER=$TB_ROOT/build/$(basename "$TB_LAUNCHER_SRC")
  # From here on the checkout is reached through its bind, since /home gets covered.
  TB_DIR=$TB_ROOT/checkout/testbed
  TB_BIN=$TB_DIR/bin
  tb_setup_etc
  tb_setup_accounts
  mount -t tmpfs -o mode=0755 zul-run /run
  # The service's state folder, /var/lib/zul/, stays out of the host's.
  mount -t tmpfs -o mode=0755 zul-var-lib /var/lib
  mkdir -m 0755 /run/sshd
  mount -t tmpfs -o mode=0755 zul-home /home
  tb_setup_operator
  tb_setup_ansible
}

tb_bind_ro() {
  mount --bind "$1" "$2"
  mount -o remount,bind,ro "$2"
}

# A tmpfs copy of /etc, so that /etc/ansible can be made and nothing reaches the host's.
tb_setup_etc() {
  cp -a /etc/. "$TB_ROOT/etc/"
  mount --bind "$TB_ROOT/etc" /etc
}

tb_free_id() {
  local id=$1
  while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
  echo "$id"
}

# Edited copies of the account files, bound over the originals: the operator with a real
# login shell, and the nodes' account with password '*' (sshd without PAM refuses a locked
# '!' account, even for keys).
tb_setup_accounts() {
  local a=$TB_ROOT/accounts f
  for f in passwd group shadow; do
    grep -v -E "^($ZUL_OPERATOR|$ZUL_NODE_USER):" "/etc/$f" >"$a/$f" || true
  done
  local op=$ZUL_OPERATOR node=$ZUL_NODE_USER op_id node_id
  op_id=$(tb_free_id 2101)
  echo "$op:x:$op_id:$op_id:zul operator:$ZUL_OPERATOR_HOME:/bin/bash" >>"$a/passwd"
  echo "$op:x:$op_id:" >>"$a/group"
  echo "$op:*:19000:0:99999:7:::" >>"$a/shadow"
  node_id=$(tb_free_id $((op_id + 1)))
  echo "$node:x:$node_id:$node_id:node account:$ZUL_NODE_HOME:/bin/bash" >>"$a/passwd"
  echo "$node:x:$node_id:" >>"$a/group"
  echo "$node:*:19000:0:99999:7:::" >>"$a/shadow"
  if ! grep -q '^sshd:' "$a/passwd"; then
    echo "sshd:x:$(tb_free_id $((node_id + 1))):65534::/run/sshd:/usr/sbin/nologin" >>"$a/passwd"
  fi
  chmod 0644 "$a/passwd" "$a/group"
  chmod 0640 "$a/shadow"
  chgrp shadow "$a/shadow" 2>/dev/null || true
  for f in passwd group shadow; do mount --bind "$a/$f" "/etc/$f"; done
}

# The operator's home: an ssh key without passphrase, known_hosts filled as nodes start,
# and FILES_ROOT.
tb_setup_operator() {
  local ssh=$ZUL_OPERATOR_HOME/.ssh
  mkdir -p "$ssh" "$TB_FILES_ROOT" "$ZUL_NODE_HOME"
  ssh-keygen -q -t ed25519 -N '' -C "$ZUL_OPERATOR@testbed" -f "$ssh/id_ed25519"
  : >"$ssh/known_hosts"
  chmod 0700 "$ssh"
  chown -R "$ZUL_OPERATOR:$ZUL_OPERATOR" "$ZUL_OPERATOR_HOME"
  chmod 0755 "$ZUL_OPERATOR_HOME" "$ZUL_NODE_HOME"
}

tb_setup_ansible() {
  mkdir -p "$(dirname "$ZUL_PLAYBOOK")"
  cp "$TB_DIR/ansible/ansible.cfg" "$ZUL_ANSIBLE_DIR/ansible.cfg"
  cp "$TB_DIR/ansible/test.yml" "$ZUL_PLAYBOOK"
  chmod 0644 "$ZUL_ANSIBLE_DIR/ansible.cfg" "$ZUL_PLAYBOOK"
}

# Starts a node: a real sshd on ADDR port 22 with a throwaway host key, in a mount namespace
# of its own where /home/pi is the node's folder. With "two-keys" as $2 it also offers an
# ECDSA host key that known_hosts does not hold; TB_NODE_SSHD_EXTRA adds lines to its sshd
# configuration.
tb_start_node() {
  local addr=$1 d=$TB_ROOT/nodes/$1 second=''
  if [ "${2:-}" = two-keys ]; then
    ssh-keygen -q -t ecdsa -N '' -C "node $addr" -f "$TB_ROOT/nodes/$1.host_key2"
    second="HostKey $TB_ROOT/nodes/$1.host_key2"
  fi
  mkdir -p "$d/home/.ssh"
  cp "$ZUL_OPERATOR_HOME/.ssh/id_ed25519.pub" "$d/home/.ssh/authorized_keys"
  chown -R "$ZUL_NODE_USER:$ZUL_NODE_USER" "$d/home"
  chmod 0755 "$d/home"
  chmod 0700 "$d/home/.ssh"
  chmod 0600 "$d/home/.ssh/authorized_keys"
  ssh-keygen -q -t ed25519 -N '' -C "node $addr" -f "$d/host_key"
  cat >"$d/sshd_config" <<EOF
ListenAddress $addr:22
HostKey $d/host_key
$second
${TB_NODE_SSHD_EXTRA:-}
PidFile none
UsePAM no
StrictModes yes
AllowUsers $ZUL_NODE_USER
PermitRootLogin no
PasswordAuthentication no
KbdInteractiveAuthentication no
AuthorizedKeysFile .ssh/authorized_keys
Subsystem sftp $(zul_sftp_server)
LogLevel VERBOSE
EOF
  echo "$addr $(cut -d' ' -f1,2 "$d/host_key.pub")" >>"$ZUL_OPERATOR_HOME/.ssh/known_hosts"
  tb_require_private_net
  unshare --mount --propagation private -- sh -c \
    'mount --bind "$1" "$5" && exec "$4" -D -f "$2" -E "$3"' \
    sh "$d/home" "$d/sshd_config" "$d/sshd.log" "$(readlink -f "$(zul_sshd)")" "$ZUL_NODE_HOME" &
  TB_PIDS+=($!)
  tb_wait_port "$addr" 22 || tb_die "sshd on $addr did not start: $(cat "$d/sshd.log" 2>/dev/null)"
}

# Starts a node that accepts connections on ADDR port 22 and never says a word.
tb_start_silent_node() {
  local addr=$1
  tb_require_private_net
  "$(tb_python)" "$TB_DIR/silent-node.py" "$addr" 22 &
  TB_PIDS+=($!)
  tb_wait_port "$addr" 22 || tb_die "silent node on $addr did not start"
}

tb_wait_port() {
  local i
  for ((i = 0; i < 100; i++)); do
    if (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# The home folder of the node account on the node at ADDR.
tb_node_home() { echo "$TB_ROOT/nodes/$1/home"; }

# Puts a description file into the drop folder, its modification time a minute back so that
# the first scan takes it. $1 is the file name, the content comes from standard input.
tb_drop() {
  local staged=$TB_ROOT/work/staging/$1
  cat >"$staged"
  touch -d '-1 minute' "$staged"
  mv -- "$staged" "$TB_ROOT/work/toflash/$1"
}

# Starts zul-launcher in the work folder, its output captured in $TB_OUT and $TB_ERR; with
# --shown it also goes to this script's output as it comes. The stand-in docker comes first
# on its PATH. Further arguments are environment assignments (TZ=...).
tb_start_service() {
  local shown=
  if [ "${1:-}" = --shown ]; then
    shown=1
    shift
  fi
  tb_require_private_net
  TB_OUT=$TB_ROOT/log/stdout TB_ERR=$TB_ROOT/log/stderr
  : >"$TB_OUT"
  : >"$TB_ERR"
  if [ -n "$shown" ]; then
    tb_exec_service "$@" > >(tee -a "$TB_OUT") 2> >(tee -a "$TB_ERR" >&2) &
  else
    tb_exec_service "$@" >"$TB_OUT" 2>"$TB_ERR" &
  fi
  TB_SERVICE_PID=$!
  # shellcheck disable=SC2034 # read by the scenarios, for how long a run took
  TB_SERVICE_START=$(date +%s)
}

tb_exec_service() {
  cd "$TB_ROOT/work" || exit 1
  exec env PATH="$TB_BIN:$PATH" TZ=UTC ZUL_TEST_LOG="$TB_ROOT/log" "$@" "$TB_LAUNCHER" </dev/null
}

tb_stop_service() {
  if [ -n "${TB_SERVICE_PID:-}" ]; then
    kill -TERM "$TB_SERVICE_PID" 2>/dev/null || true
    wait "$TB_SERVICE_PID" 2>/dev/null || true
    TB_SERVICE_PID=
  fi
}

# Polls CONDITION (a command) every 0.2 s for at most SECONDS; fails when time runs out.
tb_wait() {
  local seconds=$1 end
  shift
  end=$(($(date +%s) + seconds))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# Number of finished playbook runs in the service's output.
tb_recaps() { grep -c '^PLAY RECAP' "$TB_OUT" 2>/dev/null || true; }
tb_recaps_at_least() { [ "$(tb_recaps)" -ge "$1" ]; }
tb_gone() { [ ! -e "$TB_ROOT/work/toflash/$1" ]; }

tb_die() {
  echo "testbed: $*" >&2
  exit 1
}

tb_teardown() {
  local rc=$? pid
  trap - EXIT
  tb_stop_service
  for pid in "${TB_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${TB_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  exit "$rc"
}

# A description file; the nodes list is the last argument.
tb_describe() { # ID NAME DATE TIME FILE ARCH DIR NODES
  printf 'exp_id: %s\nname: %s\ndate: %s\ntime: %s\nfile: %s\narch: %s\ndir: %s\nnodes: [%s]\n' "$@"
}

# Counts one check of a scenario: runs CONDITION... and prints "ok   WHAT" or "FAIL WHAT".
# The caller sets passed=0 failed=0 first.
tb_check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   $what"
  else
    failed=$((failed + 1))
    echo "FAIL $what"
  fi
}
