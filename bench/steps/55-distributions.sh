#!/usr/bin/env bash
# The searches on collections whose dct values fall otherwise than at
# random (bench/make_distributions.py: uniform bits, 16 bits set with
# p = 0.9, 32 bits set with p = 0.97, 60% near 1,000 centres, 10% exact
# copies), each of 1e6 signatures as a set and as an archive, against the
# AVX-512 scan floor (bench/floor.c) and FAISS flat, in one run:
#
#  1. the collections, written once per seed (cached in the build directory);
#  2. bench/distributions_faiss.py times FAISS flat on 1 thread;
#  3. bench/distributions.R times each kind in its own R process, on 1
#     thread, and checks the archive's answers against the set's;
#  4. bench/distributions_report.R writes the markdown fragment.
#
# DIST_N=20000 tries the machinery on small collections (the figures then
# mean nothing).
set -euo pipefail
build=$1 out=$2
seed=${DIST_SEED:-20270101}
n=${DIST_N:-1000000}
key=$(sha1sum bench/make_distributions.py | cut -c1-8)
coll=$build/distributions-$seed-$n-$key
work=$build/distributions
tsv=$work/results.tsv
kinds="uniform biased16 biased32 clustered copies"
# Kinds whose groups within dct 12 are not timed (distributions.R).
no_groups=${DIST_NO_GROUPS:-biased32}

if [ ! -e "$coll/done" ]; then
  rm -rf "$build"/distributions-"$seed-$n"-*
  echo "   writing the collections (seed $seed) to $coll"
  /usr/bin/python3 bench/make_distributions.py "$coll" "$seed" "$n"
fi
rm -rf "$work"
mkdir -p "$work"
: >"$tsv"
R CMD SHLIB -o "$work/floor.so" bench/floor.c >"$work/floor.log" 2>&1
echo "   FAISS"
/usr/bin/python3 bench/distributions_faiss.py "$coll" $kinds | sed 's/^/faiss./' >>"$tsv"
for kind in $kinds; do
  echo "   $kind"
  rc=0
  flag=
  case " $no_groups " in *" $kind "*) flag=nogroups ;; esac
  timeout -k 10 1800 Rscript bench/distributions.R "$kind" "$coll" "$work" "$work/floor.so" "$tsv" $flag || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    printf '%s.status\tnot measured: stopped after 1800 s\n' "$kind" >>"$tsv"
  elif [ "$rc" -ne 0 ]; then
    printf '%s.status\tnot measured: R ended with status %s\n' "$kind" "$rc" >>"$tsv"
  fi
done
Rscript bench/distributions_report.R "$tsv" "$n" "$out"
rm -rf "$work"/archive-*
cat "$out"
