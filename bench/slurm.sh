#!/usr/bin/env bash
# Searches of an archive over make slurm's cluster (tools/slurm-cluster.sh:
# a controller, three nodes of 2 CPUs and a login node on this machine),
# one node against three: bench/slurm_archive.R run on the login node, the
# cluster stopped again at the end (also on failure).
#
#   bash bench/slurm.sh ARCHIVE OUT.tsv      (as root)
#
# ARCHIVE must be at a path every node sees (here: any path of this
# machine). Environment: STATE (the cluster's directory,
# build/slurm-bench), FERROLUNE_LIB (the library the jobs load, .lib),
# NODE_MEMORY (MB a node offers, 8192), and those of
# bench/slurm_archive.R (TILES, THREADS, UPLOADS, NEAREST, SEARCHES, MEMORY).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
archive=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
out=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
export STATE=${STATE:-$root/build/slurm-bench}
export NODE_MEMORY=${NODE_MEMORY:-8192}
export USER=${USER:-$(id -un)}
cluster="$root/tools/slurm-cluster.sh"
trap 'bash "$cluster" down' EXIT
bash "$cluster" up || exit 1
mkdir -p "$STATE/export/work"
lib=${FERROLUNE_LIB:-.lib}
case "$lib" in /*) ;; *) lib=$root/$lib ;; esac
bash "$cluster" login env R_LIBS="$lib" R_LIBS_USER=NULL \
  sh -c 'cd "$1/shared/work" && exec Rscript "$2/bench/slurm_archive.R" "$3" "$4"' \
  sh "$STATE" "$root" "$archive" "$out"
