#!/usr/bin/env bash
# make slurm: a multi-node Slurm cluster on this machine (a controller,
# three compute nodes and a login node, each in a network namespace of its
# own on one bridge, one munge key, a shared directory and a local scratch
# directory per node: tools/slurm-cluster.sh), the scale-out tests
# (tests/slurm/) run on its login node, and everything stopped again.
#
# Every daemon is started by tools/slurm-cluster.sh with its pid kept under
# STATE/pids, and stopped by that pid when the tests end, fail or are
# interrupted (a trap); the tests stop, kill and restart nodes and the
# controller through the same script. What is left in the cluster's
# namespaces is killed by pid, and the namespaces and bridge are deleted.
# Nothing is written outside STATE (build/slurm) and the project's .lib/.
#
#   STATE        where the cluster lives (build/slurm; emptied first)
#   NODES        compute nodes (3), NODE_CPUS CPUs each (2)
#   SLURM_PORT   slurmctld's port (16817; slurmd takes the next one)
#   SLURM_TESTS  the test files to run (e.g. "shards failures"; all of
#                tests/slurm by default)
#
# Ends with "slurm: N passed, N failed" (the tests' blocks) and exits
# non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export STATE=${STATE:-$root/build/slurm}
export NODES=${NODES:-3}
cluster="$root/tools/slurm-cluster.sh"
# batchtools lists the jobs of $USER.
export USER=${USER:-$(id -un)}

if [ "$(id -u)" -ne 0 ]; then
  echo "make slurm starts munged, slurmctld and slurmd in network namespaces, as root: run it as root"
  echo "slurm: 0 passed, 1 failed"; exit 1
fi

stopped=0
stop_all() {
  [ "$stopped" -eq 1 ] && return
  stopped=1
  bash "$cluster" down
}
trap stop_all EXIT
trap 'echo "slurm: interrupted"; exit 130' INT TERM

fail() { echo "slurm: $1"; echo "slurm: 0 passed, 1 failed"; exit 1; }

bash "$cluster" up || fail "the cluster did not come up"
bash "$cluster" login sinfo -N
echo "slurm: srun on every node answers: $(timeout 60 bash "$cluster" login srun -N"$NODES" -n"$NODES" hostname 2>&1 | sort | paste -sd' ')"

# The tests run on the login node, from the shared directory (the
# registries of the jobs are kept there), against the project's library.
mkdir -p "$STATE/export/work"
bash "$cluster" login env R_LIBS="$root/${FERROLUNE_LIB:-.lib}" R_LIBS_USER=NULL \
  FERROLUNE_SLURM_STATE="$STATE" FERROLUNE_SLURM_CLUSTER="$cluster" \
  sh -c 'cd "$1/shared/work" && exec Rscript "$2/tools/testthat-summary.R" "$2/tests/slurm" $3' \
  sh "$STATE" "$root" "${SLURM_TESTS:-}" 2>&1 | tee "$STATE/log/tests.log"
line=$(grep -E "^testthat: [0-9]+ passed" "$STATE/log/tests.log" | tail -1)
if [ -f "$STATE/export/timings.tsv" ]; then
  echo "== one process against Slurm ($NODES nodes; load $(cut -d' ' -f1-3 /proc/loadavg))"
  awk -F'\t' '{ printf "%-24s %16s %15s %5s %6s %21s\n", $1, $2, $3, $4, $5, $6 }' "$STATE/export/timings.tsv"
fi
for f in dispatch.txt max-pairs.txt archive-states.txt failures.txt; do
  [ -f "$STATE/export/$f" ] && cat "$STATE/export/$f"
done
stop_all
[ -n "$line" ] || { echo "slurm: the tests gave no result"; echo "slurm: 0 passed, 1 failed"; exit 1; }
p=$(echo "$line" | sed -E 's/testthat: ([0-9]+) passed.*/\1/')
f=$(echo "$line" | sed -E 's/.* ([0-9]+) failed.*/\1/')
s=$(echo "$line" | sed -E 's/.* ([0-9]+) skipped.*/\1/')
echo "slurm: $p passed, $f failed ($s skipped)"
[ "$f" -eq 0 ]
