#!/usr/bin/env bash
# Near-duplicate search (near_duplicates(), nearest_videos(), signature_set()
# on data frames) against FAISS and against plain readers, in one run:
#
#  1. bench/make_collection.py writes 1e6 random signatures with planted
#     groups and 1e7 dct values (cached in BUILD_DIR/collection-SEED-KEY/,
#     KEY a hash of the generator: made once per seed and generator);
#  2. bench/faiss_search.py times the FAISS peers and keeps what they find;
#  3. bench/search.R times each row of Ferrolune in its own R process (so
#     that peak memory is the row's own), stopped after a time limit, and
#     compares its pairs with the peers';
#  4. bench/search_report.R writes the markdown fragment.
#
# The rows "at 15 threads" use min(15, nproc) threads. SEARCH_SEED sets the
# seed of the collection; SEARCH_N and SEARCH_N7 (default 1e6 and 1e7) its
# sizes, for a quick trial of the machinery only.
set -euo pipefail
build=$1 out=$2
seed=${SEARCH_SEED:-20261222}
n=${SEARCH_N:-1000000} n7=${SEARCH_N7:-10000000}
threads=$(nproc)
[ "$threads" -gt 15 ] && threads=15
key=$(sha1sum bench/make_collection.py | cut -c1-8)
coll=$build/collection-$seed-$n-$n7-$key
work=$build/search
tsv=$work/results.tsv

if [ ! -e "$coll/done" ]; then
  rm -rf "$build"/collection-"$seed-$n-$n7"-*
  echo "   writing the collection (seed $seed) to $coll"
  /usr/bin/python3 bench/make_collection.py "$coll" "$seed" "$n" "$n7"
fi
rm -rf "$work"
mkdir -p "$work"
: >"$tsv"

echo "   FAISS"
/usr/bin/python3 bench/faiss_search.py "$coll" "$work" "$threads" | sed 's/^/faiss./' >>"$tsv"

# Each row with its time limit in seconds: well above its target, so that a
# row is stopped only when it is far from it.
for spec in range1:180 knn1:180 mw15:180 selfjoin:180 selfjoin7:300 selfjoin3:240 selfjoin_growth:300 columns:240; do
  row=${spec%%:*} limit=${spec##*:}
  rc=0
  timeout -k 10 "$limit" Rscript bench/search.R "$row" "$coll" "$work" "$tsv" "$threads" || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    printf '%s.status\tnot measured: stopped after %s s\n' "$row" "$limit" >>"$tsv"
  elif [ "$rc" -ne 0 ]; then
    printf '%s.status\tnot measured: R ended with status %s\n' "$row" "$rc" >>"$tsv"
  fi
done

Rscript bench/search_report.R "$tsv" "$coll" "$threads" "$out"
cat "$out"
