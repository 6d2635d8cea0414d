#!/usr/bin/env bash
# make slurm: a one-node Slurm cluster on this machine, the scale-out tests
# (tests/slurm/) run against it, and every daemon stopped again.
#
# Starts munged (its key, socket and logs under STATE), slurmctld and
# slurmd on localhost (ProctrackType=proctrack/linuxproc,
# TaskPlugin=task/none, no accounting), all three in the foreground as
# children of this script, as root; waits for the node to be idle; runs the
# tests with SLURM_CONF pointing at this cluster; then cancels what is left
# in the queue and stops the daemons by the pids it started, also when a
# step or the tests fail or the run is interrupted. Nothing is written
# outside STATE (build/slurm) and the project's .lib/.
#
#   STATE        where the cluster lives (build/slurm; emptied first)
#   SLURM_CPUS   CPUs the node offers to jobs (4, at most the machine's)
#   SLURM_PORT   slurmctld's port (16817; slurmd takes the next one)
#
# Ends with "slurm: N passed, N failed" (the tests' blocks) and exits
# non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
state=${STATE:-$root/build/slurm}
cpus=${SLURM_CPUS:-4}
[ "$cpus" -gt "$(nproc)" ] && cpus=$(nproc)
port=${SLURM_PORT:-16817}
node=$(hostname -s 2>/dev/null || uname -n)
# batchtools lists the jobs of $USER.
export USER=${USER:-$(id -un)}

if [ "$(id -u)" -ne 0 ]; then
  echo "make slurm starts munged, slurmctld and slurmd as root: run it as root"
  echo "slurm: 0 passed, 1 failed"; exit 1
fi

pids=()        # daemons started here, in order
names=()
ctld_pid=""
stop_all() {
  local k pid
  # Jobs still in the queue are cancelled first, while slurmctld answers
  # (each call bounded: a client waits long for a controller that is gone).
  if [ -n "$ctld_pid" ] && kill -0 "$ctld_pid" 2>/dev/null; then
    timeout 10 scancel --quiet --full "--user=$(id -un)" 2>/dev/null || true
    for k in $(seq 1 20); do
      [ -z "$(timeout 5 squeue -h -o %i 2>/dev/null)" ] && break
      sleep 0.5
    done
  fi
  for ((k = ${#pids[@]} - 1; k >= 0; k--)); do
    pid=${pids[k]}
    kill -0 "$pid" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "slurm: ${names[k]} (pid $pid) did not stop in 10 s: killed"
      kill -KILL "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
    echo "slurm: stopped ${names[k]} (pid $pid)"
  done
  pids=()
}
trap stop_all EXIT
trap 'echo "slurm: interrupted"; exit 130' INT TERM

fail() { echo "slurm: $1"; [ -n "${2:-}" ] && [ -f "$2" ] && tail -20 "$2"; echo "slurm: 0 passed, 1 failed"; exit 1; }

# Each daemon in a session of its own (setsid runs it in place: $! is the
# daemon's pid), so that a Ctrl-C in the terminal reaches this script and
# the tests, and the daemons are stopped in order by stop_all.
start() {  # name log command...
  local name=$1 log=$2
  shift 2
  setsid "$@" >>"$log" 2>&1 </dev/null &
  pids+=($!) names+=("$name")
  echo "slurm: started $name (pid $!)"
}

rm -rf "$state"
mkdir -p "$state/munge" "$state/ctld" "$state/spool" "$state/log" "$state/work"
chmod 700 "$state/munge"

# munge: a fresh key, its own socket.
sock=$state/munge/munge.socket.2
mungekey --create --keyfile="$state/munge/munge.key" >/dev/null 2>&1 ||
  fail "mungekey could not create a key"
chmod 400 "$state/munge/munge.key"
start munged "$state/log/munged.out" munged --foreground --force --socket="$sock" \
  --key-file="$state/munge/munge.key" --pid-file="$state/munge/munged.pid" \
  --log-file="$state/log/munged.log" --seed-file="$state/munge/munged.seed"
for _ in $(seq 1 40); do [ -S "$sock" ] && break; sleep 0.25; done
[ -S "$sock" ] || fail "munged did not open $sock" "$state/log/munged.log"

cat >"$state/slurm.conf" <<CONF
ClusterName=ferrolune
SlurmctldHost=$node(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$sock
StateSaveLocation=$state/ctld
SlurmdSpoolDir=$state/spool
SlurmctldPidFile=$state/slurmctld.pid
SlurmdPidFile=$state/slurmd.pid
SlurmctldLogFile=$state/log/slurmctld.log
SlurmdLogFile=$state/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
ReturnToService=2
SlurmdTimeout=60
KillWait=5
InactiveLimit=0
MinJobAge=30
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=ferrolune Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$state/slurm.conf

start slurmctld "$state/log/slurmctld.out" slurmctld -D -i -f "$SLURM_CONF"
ctld_pid=${pids[-1]}
start slurmd "$state/log/slurmd.out" slurmd -D -f "$SLURM_CONF"
ok=0
for _ in $(seq 1 120); do
  case "$(sinfo -h -o %T 2>/dev/null)" in idle*) ok=1; break ;; esac
  sleep 0.5
done
[ "$ok" -eq 1 ] || { sinfo 2>&1; fail "the node did not come up idle in 60 s" "$state/log/slurmctld.log"; }
sinfo
echo "slurm: srun hostname answers $(timeout 60 srun -N1 -n1 hostname 2>&1)"

# The tests, from a directory under STATE (future.batchtools keeps its
# registries in ./.future), against the project's library.
( cd "$state/work" &&
  R_LIBS="$root/${FERROLUNE_LIB:-.lib}" R_LIBS_USER=NULL FERROLUNE_SLURM_STATE="$state" \
    Rscript "$root/tools/testthat-summary.R" "$root/tests/slurm" ) 2>&1 | tee "$state/log/tests.log"
line=$(grep -E "^testthat: [0-9]+ passed" "$state/log/tests.log" | tail -1)
if [ -f "$state/timings.tsv" ]; then
  echo "== one process against Slurm ($cpus CPUs; load $(cut -d' ' -f1-3 /proc/loadavg))"
  awk -F'\t' '{ printf "%-20s %16s %15s %5s %12s %21s\n", $1, $2, $3, $4, $5, $6 }' "$state/timings.tsv"
fi
for f in max-pairs.txt archive-states.txt; do [ -f "$state/$f" ] && cat "$state/$f"; done
stop_all
[ -n "$line" ] || { echo "slurm: the tests gave no result"; echo "slurm: 0 passed, 1 failed"; exit 1; }
p=$(echo "$line" | sed -E 's/testthat: ([0-9]+) passed.*/\1/')
f=$(echo "$line" | sed -E 's/.* ([0-9]+) failed.*/\1/')
s=$(echo "$line" | sed -E 's/.* ([0-9]+) skipped.*/\1/')
echo "slurm: $p passed, $f failed ($s skipped)"
[ "$f" -eq 0 ]
