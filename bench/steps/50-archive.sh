#!/usr/bin/env bash
# The signature archive (open_archive(), archive_add() and the searches over
# an archive) against FAISS with its indexes built beforehand, in one run:
#
#  1. the collection of bench/make_collection.py (1e6 signatures with
#     planted groups, 1e7 dct values), shared with 40-search.sh;
#  2. bench/archive_faiss.py times the FAISS peers on 1 thread and keeps
#     what they find;
#  3. bench/archive.R times each row in its own R process and compares its
#     answers with the peers';
#  4. bench/archive_report.R writes the markdown fragment.
#
# The archive of 1e7 holds the 1e7 dct values, each with the byte
# descriptors of a member of the 1e6 collection (about 3.3 GB on disk); it
# is deleted at the end.
#
# The rows of the archive of 1e8 (bench/archive_1e8.R: 1e8 generated
# signatures, about 33 GB on disk, about 37 GB at the peak of its build, when
# an add merges two of 1e7) run only with ARCHIVE_1E8=1 (they take tens of
# minutes) and 55 GB free on the disk (the peak and 18 GB to spare); the
# archive and its codes are deleted at the end.
set -euo pipefail
build=$1 out=$2
seed=${SEARCH_SEED:-20261222}
n=${SEARCH_N:-1000000} n7=${SEARCH_N7:-10000000}
key=$(sha1sum bench/make_collection.py | cut -c1-8)
coll=$build/collection-$seed-$n-$n7-$key
work=$build/archive
tsv=$work/results.tsv

if [ ! -e "$coll/done" ]; then
  rm -rf "$build"/collection-"$seed-$n-$n7"-*
  echo "   writing the collection (seed $seed) to $coll"
  /usr/bin/python3 bench/make_collection.py "$coll" "$seed" "$n" "$n7"
fi
rm -rf "$work"
mkdir -p "$work"
: >"$tsv"
avail=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
echo "   FAISS"
/usr/bin/python3 bench/archive_faiss.py "$coll" "$work" | sed 's/^/faiss./' >>"$tsv"

rows="build:120 range1:120 lean1:120 batch1000:120 knn10:120"
# The archive of 1e7 needs about 4 GB of disk.
if [ "$avail" -gt $((6 * 1024 * 1024)) ]; then
  rows="$rows build7:600 open7:120 add7:300"
else
  printf 'build7.status\tnot measured: less than 6 GB free on the disk\n' >>"$tsv"
fi
for spec in $rows; do
  row=${spec%%:*} limit=${spec##*:}
  rc=0
  timeout -k 10 "$limit" Rscript bench/archive.R "$row" "$coll" "$work" "$tsv" || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    printf '%s.status\tnot measured: stopped after %s s\n' "$row" "$limit" >>"$tsv"
  elif [ "$rc" -ne 0 ]; then
    printf '%s.status\tnot measured: R ended with status %s\n' "$row" "$rc" >>"$tsv"
  fi
done
rm -rf "$work/archive-1e7" "$work/archive-1e6"

avail=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
if [ "${ARCHIVE_1E8:-0}" != 1 ]; then
  printf 'build8.status\tnot measured: the 1e8 rows take tens of minutes and 37 GB of disk at the peak; run with ARCHIVE_1E8=1\n' >>"$tsv"
elif [ "$avail" -lt $((55 * 1024 * 1024)) ]; then
  printf 'build8.status\tnot measured: %s GB free on the disk, the 1e8 rows need 55 GB (37 GB at the peak of the build, 18 to spare)\n' \
    "$((avail / 1024 / 1024))" >>"$tsv"
else
  echo "   the archive of 1e8"
  ${CC:-gcc} -O3 -march=native -fopenmp -o "$work/scan_codes" bench/scan_codes.c
  for spec in build8:2400 search8:900 faiss8:900 join8:1800; do
    row=${spec%%:*} limit=${spec##*:}
    rc=0
    if [ "$row" = faiss8 ]; then
      timeout -k 10 "$limit" /usr/bin/python3 bench/archive_faiss_1e8.py "$work" "$tsv" || rc=$?
    else
      timeout -k 10 "$limit" Rscript bench/archive_1e8.R "$row" "$work" "$tsv" || rc=$?
    fi
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
      printf '%s.status\tnot measured: stopped after %s s\n' "$row" "$limit" >>"$tsv"
    elif [ "$rc" -ne 0 ]; then
      printf '%s.status\tnot measured: it ended with status %s\n' "$row" "$rc" >>"$tsv"
    fi
    if [ "$row" = build8 ] && [ "$rc" -ne 0 ]; then break; fi
  done
  rm -rf "$work/archive-1e8" "$work"/codes8.u8 "$work"/*.i32 "$work"/q8.u8 "$work"/pool_*.u8 "$work/scan_codes"
fi

Rscript bench/archive_report.R "$tsv" "$out"
cat "$out"
