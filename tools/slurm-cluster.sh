#!/usr/bin/env bash
# A multi-node Slurm cluster on this machine, for make slurm (tools/slurm.sh)
# and its tests: a controller, NODES compute nodes and a login node, each in
# a network namespace of its own (fl-slurm-*) with its own host name and
# address on one bridge, and nothing else: the namespaces have loopback and
# the bridge, no route, so no traffic can leave them. One munged (in this
# namespace, reached by its socket file) serves them all.
#
# Each node also has a mount namespace of its own, where
#   STATE/shared    is the cluster's shared directory (STATE/export, bound
#                   there on every node, as a site's shared file system),
#   STATE/scratch   is the node's local disk (STATE/nodes/NAME/scratch),
#   /etc/hosts      names the cluster's hosts (STATE/hosts; no resolver:
#                   /etc/resolv.conf is empty there).
#
#   slurm-cluster.sh up            the network, munged, slurmctld, slurmd on
#                                  every node; waits until every node is idle
#   slurm-cluster.sh down          every daemon stopped by its pid, every
#                                  process left in the namespaces killed by
#                                  its pid, the namespaces and bridge deleted
#   slurm-cluster.sh stop NAME     one daemon (ctld, node1, ...) stopped
#   slurm-cluster.sh kill NAME     NAME's daemon and every process on that
#                                  node (its jobs) killed at once (SIGKILL)
#   slurm-cluster.sh start NAME    NAME's daemon started again
#   slurm-cluster.sh settle [S]    after a controller's restart: what it lost
#                                  cancelled, nodes it drained resumed, until
#                                  every node is idle (at most S seconds)
#   slurm-cluster.sh login CMD...  CMD run on the login node (SLURM_CONF set)
#   slurm-cluster.sh node NAME CMD...  CMD run on node NAME
#
# Environment: STATE (the cluster's directory, required), NODES (3),
# NODE_CPUS (2 CPUs offered per node), NODE_MEMORY (MB per node, 4096),
# SLURM_PORT (16817; slurmd takes the next one), SUBNET (10.251.0),
# CLUSTER_PREFIX (fl-slurm: the namespaces' names, the bridge's and the
# veths'; two clusters side by side need two prefixes, ports and subnets).
# Daemons' pids are kept in STATE/pids/NAME; only those pids, and processes
# inside the cluster's own namespaces, are ever signalled.
set -uo pipefail
state=${STATE:?STATE must name the cluster directory}
nodes=${NODES:-3}
node_cpus=${NODE_CPUS:-2}
node_memory=${NODE_MEMORY:-4096}
port=${SLURM_PORT:-16817}
subnet=${SUBNET:-10.251.0}
prefix=${CLUSTER_PREFIX:-fl-slurm}
bridge=$prefix-br
sock=$state/munge/munge.socket.2
export SLURM_CONF=$state/slurm.conf

node_names() { local k; for k in $(seq 1 "$nodes"); do echo "node$k"; done; }
# Host, address and namespace of each member of the cluster.
addr_of() {
  case "$1" in
    ctld) echo "$subnet.2" ;;
    login) echo "$subnet.3" ;;
    node*) echo "$subnet.$((10 + ${1#node}))" ;;
  esac
}
host_of() { case "$1" in ctld) echo ctl ;; *) echo "$1" ;; esac; }
ns_of() { echo "$prefix-$1"; }

log() { echo "slurm: $*"; }

# CMD run on member NAME: its network namespace, its host name and a private
# mount namespace with the cluster's hosts file, shared and scratch
# directories. nsenter and unshare fork nothing and sh execs CMD, so the pid
# of this process is CMD's.
on() {  # name cmd...
  local name=$1
  shift
  local scratch=$state/nodes/$name/scratch
  mkdir -p "$scratch"
  exec nsenter --net="/run/netns/$(ns_of "$name")" unshare --uts --mount --propagation private \
    sh -c 'hostname "$1" && mount --bind "$2/hosts" /etc/hosts &&
           mount --bind "$2/resolv.conf" /etc/resolv.conf &&
           mount --bind "$2/export" "$2/shared" && mount --bind "$3" "$2/scratch" &&
           shift 3 && exec "$@"' sh "$(host_of "$name")" "$state" "$scratch" "$@"
}

# Commands in a namespace through nsenter, not `ip -n` (which remounts /
# as a slave first, and fails where / is no mount point, as in a chroot).
in_ns() {  # name cmd...
  local name=$1
  shift
  nsenter --net="/run/netns/$(ns_of "$name")" "$@"
}

net_up() {
  local name k=0 veth
  ip link add "$bridge" type bridge || return 1
  ip link set "$bridge" up
  for name in ctld login $(node_names); do
    k=$((k + 1))
    veth=$prefix-v$k
    ip netns add "$(ns_of "$name")" || return 1
    ip link add "$veth" type veth peer name "${veth}p" || return 1
    ip link set "${veth}p" master "$bridge" up
    ip link set "$veth" netns "$(ns_of "$name")" || return 1
    in_ns "$name" ip link set lo up
    # IPv4 on the bridge only: no IPv6 (not even link-local addresses).
    in_ns "$name" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 \
      net.ipv6.conf.default.disable_ipv6=1 >/dev/null 2>&1
    in_ns "$name" ip link set "$veth" name eth0 || return 1
    in_ns "$name" ip addr add "$(addr_of "$name")/24" dev eth0 || return 1
    in_ns "$name" ip link set eth0 up || return 1
  done
}

# Pids of every process in the cluster's namespaces.
ns_pids() {  # [name...]
  local name ino p
  local -a inos=()
  for name in "$@"; do
    [ -e "/run/netns/$(ns_of "$name")" ] || continue
    inos+=("$(stat -L -c %i "/run/netns/$(ns_of "$name")")")
  done
  [ ${#inos[@]} -eq 0 ] && return 0
  for p in /proc/[0-9]*; do
    ino=$(stat -L -c %i "$p/ns/net" 2>/dev/null) || continue
    for i in "${inos[@]}"; do [ "$ino" = "$i" ] && echo "${p#/proc/}"; done
  done
}

# Stale namespaces of an earlier run (by this cluster's names), with what
# still runs in them.
net_down() {
  local all=(ctld login $(node_names)) name pid
  for pid in $(ns_pids "${all[@]}"); do kill -KILL "$pid" 2>/dev/null; done
  for name in "${all[@]}"; do
    [ -e "/run/netns/$(ns_of "$name")" ] && ip netns del "$(ns_of "$name")" 2>/dev/null
  done
  ip link show "$bridge" >/dev/null 2>&1 && ip link del "$bridge" 2>/dev/null
  return 0
}

write_config() {
  local name
  {
    echo "127.0.0.1 localhost"
    for name in ctld login $(node_names); do echo "$(addr_of "$name") $(host_of "$name")"; done
  } >"$state/hosts"
  : >"$state/resolv.conf"
  cat >"$state/slurm.conf" <<CONF
ClusterName=ferrolune
SlurmctldHost=ctl($(addr_of ctld))
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$sock
StateSaveLocation=$state/ctld
SlurmdSpoolDir=$state/spool/%n
SlurmctldPidFile=$state/run/slurmctld.pid
SlurmdPidFile=$state/run/slurmd-%n.pid
SlurmctldLogFile=$state/log/slurmctld.log
SlurmdLogFile=$state/log/slurmd-%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
SchedulerType=sched/backfill
SchedulerParameters=bf_interval=1,sched_min_interval=100000
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
DefMemPerCPU=256
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
ReturnToService=2
SlurmdTimeout=10
MessageTimeout=5
TCPTimeout=3
KillWait=2
InactiveLimit=0
MinJobAge=120
JobRequeue=0
CONF
  for name in $(node_names); do
    echo "NodeName=$name NodeAddr=$(addr_of "$name") CPUs=$node_cpus RealMemory=$node_memory State=UNKNOWN"
  done >>"$state/slurm.conf"
  echo "PartitionName=ferrolune Nodes=$(node_names | paste -sd,) Default=YES MaxTime=INFINITE State=UP" \
    >>"$state/slurm.conf"
}

# Each daemon in a session of its own, its pid in STATE/pids/NAME.
start() {  # name
  local name=$1 pid
  case "$name" in
    ctld) # A controller restarted after a kill reads the state it saved
          # last, which may lack its newest jobs, and would give their ids
          # again while the nodes still hold them (and drain for it): each
          # restart numbers its jobs from a new hundred thousand.
          if [ -f "$state/run/ctld-starts" ]; then
            local starts=$(($(cat "$state/run/ctld-starts") + 1))
            echo "$starts" >"$state/run/ctld-starts"
            sed -i "/^FirstJobId=/d" "$state/slurm.conf"
            echo "FirstJobId=$((starts * 100000))" >>"$state/slurm.conf"
          else
            echo 0 >"$state/run/ctld-starts"
          fi
          setsid bash "$0" on ctld slurmctld -D -i -f "$SLURM_CONF" \
            >>"$state/log/slurmctld.out" 2>&1 </dev/null & ;;
    node*) mkdir -p "$state/spool/$name"
           setsid bash "$0" on "$name" slurmd -D -N "$name" -f "$SLURM_CONF" \
             >>"$state/log/slurmd-$name.out" 2>&1 </dev/null & ;;
    munged) setsid munged --foreground --force --socket="$sock" \
              --key-file="$state/munge/munge.key" --pid-file="$state/munge/munged.pid" \
              --log-file="$state/log/munged.log" --seed-file="$state/munge/munged.seed" \
              >>"$state/log/munged.out" 2>&1 </dev/null & ;;
    *) log "no daemon named $name"; return 1 ;;
  esac
  pid=$!
  echo "$pid" >"$state/pids/$name"
  log "started $name (pid $pid)"
}

stop() {  # name [signal]
  local name=$1 sig=${2:-TERM} pid
  [ -f "$state/pids/$name" ] || return 0
  pid=$(cat "$state/pids/$name")
  rm -f "$state/pids/$name"
  kill -0 "$pid" 2>/dev/null || return 0
  kill "-$sig" "$pid" 2>/dev/null
  for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
  if kill -0 "$pid" 2>/dev/null; then
    log "$name (pid $pid) did not stop in 10 s: killed"
    kill -KILL "$pid" 2>/dev/null
  fi
  [ "$sig" = KILL ] || log "stopped $name (pid $pid)"
}

# A node lost at once: its slurmd and every process on it (the jobs' steps
# and R processes) killed together.
kill_node() {  # name
  local name=$1 pid
  local -a pids=()
  [ -f "$state/pids/$name" ] && pids+=("$(cat "$state/pids/$name")")
  pids+=($(ns_pids "$name"))
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -f "$state/pids/$name"
  log "killed $name (pids ${pids[*]})"
}

wait_idle() {  # seconds
  local want=$nodes n
  for _ in $(seq 1 $(($1 * 2))); do
    n=$(bash "$0" login timeout 5 sinfo -h -N -o '%N %T' 2>/dev/null | grep -c ' idle')
    [ "$n" -ge "$want" ] && return 0
    sleep 0.5
  done
  return 1
}

# After a controller's restart: every job is cancelled (those it lost from
# its state, after its last save, it kills as orphans), and nodes it drained
# because it gave their ids again are resumed, until every node has been
# idle for three checks in a row (at most `seconds`).
settle() {  # seconds
  local calm=0 t
  for ((t = 0; t < $1 * 2; t++)); do
    bash "$0" login timeout 5 scancel --quiet "--user=$(id -un)" 2>/dev/null
    for name in $(bash "$0" login timeout 5 sinfo -h -N -t drain,down -o %N 2>/dev/null); do
      bash "$0" login timeout 5 scontrol update "nodename=$name" state=resume 2>/dev/null
    done
    if [ "$(bash "$0" login timeout 5 sinfo -h -N -o '%T' 2>/dev/null | grep -cx idle)" -ge "$nodes" ] &&
       [ -z "$(bash "$0" login timeout 5 squeue -h -o %i 2>/dev/null)" ]; then
      calm=$((calm + 1))
      [ "$calm" -ge 3 ] && return 0
    else
      calm=0
    fi
    sleep 0.5
  done
  return 1
}

# The files bound over in each member's mount namespace must exist: a
# minimal system (debootstrap's minbase) has no /etc/hosts. One made here
# is removed again by down.
etc_files() {
  local f
  for f in /etc/hosts /etc/resolv.conf; do
    [ -e "$f" ] && continue
    : >"$f" || return 1
    echo "$f" >>"$state/run/made-files"
    log "made an empty $f (this machine had none; removed at the end)"
  done
}

up() {
  net_down
  rm -rf "$state"
  mkdir -p "$state"/{munge,ctld,spool,log,run,pids,export,shared,scratch,nodes}
  etc_files || { log "could not make the files the nodes' hosts and resolver bind over"; return 1; }
  chmod 711 "$state/munge"
  mungekey --create --keyfile="$state/munge/munge.key" >/dev/null 2>&1 || { log "mungekey failed"; return 1; }
  chmod 400 "$state/munge/munge.key"
  write_config
  net_up || { log "could not make the network namespaces"; return 1; }
  start munged
  for _ in $(seq 1 40); do [ -S "$sock" ] && break; sleep 0.25; done
  [ -S "$sock" ] || { log "munged did not open $sock"; tail -5 "$state/log/munged.log"; return 1; }
  start ctld
  local name
  for name in $(node_names); do start "$name"; done
  wait_idle 60 || { bash "$0" login sinfo; log "the nodes did not come up idle in 60 s"
                    tail -20 "$state/log/slurmctld.log"; return 1; }
}

down() {
  local name pid
  if [ -f "$state/pids/ctld" ]; then
    timeout 10 bash "$0" login scancel --quiet --full "--user=$(id -un)" 2>/dev/null
    for _ in $(seq 1 20); do
      [ -z "$(bash "$0" login timeout 5 squeue -h -o %i 2>/dev/null)" ] && break
      sleep 0.5
    done
  fi
  for name in $(node_names) ctld munged; do stop "$name"; done
  # Whatever a killed daemon left (a job step, an R process of a job).
  for pid in $(ns_pids ctld login $(node_names)); do
    log "killed process $pid left on the cluster ($(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null | cut -c1-60))"
    kill -KILL "$pid" 2>/dev/null
  done
  net_down
  if [ -f "$state/run/made-files" ]; then
    while read -r f; do [ -f "$f" ] && [ ! -s "$f" ] && rm -f "$f"; done <"$state/run/made-files"
    rm -f "$state/run/made-files"
  fi
}

cmd=${1:-}
shift || true
case "$cmd" in
  up) up ;;
  down) down ;;
  start) start "$1" ;;
  stop) stop "$1" ;;
  kill) if [ "$1" = ctld ]; then stop ctld KILL; log "killed ctld"; else kill_node "$1"; fi ;;
  on) on "$@" ;;
  login) on login "$@" ;;
  node) on "$@" ;;
  wait-idle) wait_idle "${1:-60}" ;;
  settle) settle "${1:-60}" ;;
  *) echo "usage: slurm-cluster.sh up|down|start NAME|stop NAME|kill NAME|login CMD...|node NAME CMD..." >&2; exit 2 ;;
esac
