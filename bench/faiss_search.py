"""FAISS, the peer of the search benchmarks (bench/steps/40-search.sh), on
the collection bench/make_collection.py wrote. Prints "key<TAB>value" lines
and leaves what FAISS found in OUT_DIR, as little-endian int32 files, for
bench/search.R to compare with Ferrolune's pairs:

  faiss_range_flat.i32, faiss_range_mh.i32
      (query number, member) for each single query within dct <= 8
  faiss_knn_dct_{i,d}.i32     50 x 10 members and distances, k = 10 by dct
  faiss_mw_{1,T}_{i,d}.i32    15 x 10 members and distances by mw
  faiss_join_subset.i32       the members whose range search was timed
  faiss_join_pairs.i32        (a, b), a < b: every pair within dct <= 8
                              with a or b in that subset
  faiss_join7_subset.i32, faiss_join7_pairs.i32
                              the same for the N7 dct values within
                              dct <= 6, on a random subset of 20,000 codes
                              (a check of the pairs, not timed against)

Positions are 0-based. FAISS's range_search keeps distances strictly below
its radius, so "within 8" is radius 9. IndexBinaryMultiHash(64, 4, 16) with
nflip = 2 is exact for radius 8: a pair within 8 bits differs in at most 2
bits in one of the 4 blocks of 16 (and with nflip = 1 for radius 6).

    /usr/bin/python3 bench/faiss_search.py COLLECTION_DIR OUT_DIR THREADS
"""
import os
import sys
import time

import faiss
import numpy as np
from faiss_timing import best_per_call

coll, out, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(out, exist_ok=True)
ROUNDS = 5
JOIN_BUDGET = float(os.environ.get("FAISS_JOIN_BUDGET", "25"))  # seconds for the timed part of the self-join


def record(key, value):
    print("%s\t%s" % (key, value), flush=True)


def save(name, a):
    np.ascontiguousarray(a, dtype="<i4").tofile(os.path.join(out, name))


dct = np.fromfile(os.path.join(coll, "dct.u8"), dtype=np.uint8).reshape(-1, 8)
n = dct.shape[0]
record("n", n)
queries = np.fromfile(os.path.join(coll, "queries.i32"), dtype="<i4")
mwq = np.fromfile(os.path.join(coll, "mwq.i32"), dtype="<i4")
qcodes = [dct[q:q + 1].copy() for q in queries]

record("faiss_version", faiss.__version__)
faiss.omp_set_num_threads(1)
flat = faiss.IndexBinaryFlat(64)
flat.add(dct)
t = time.perf_counter()
mh = faiss.IndexBinaryMultiHash(64, 4, 16)
mh.nflip = 2
mh.add(dct)
record("faiss_mh_build_seconds", "%.6g" % (time.perf_counter() - t))


def range_pairs(index):
    rows = []
    for k, c in enumerate(qcodes):
        lims, _, ids = index.range_search(c, 9)
        rows.extend((k, int(j)) for j in sorted(ids))
    return np.array(rows, dtype=np.int64).reshape(-1, 2)


record("faiss_range_flat_seconds", "%.6g" % best_per_call(lambda c: flat.range_search(c, 9), qcodes))
record("faiss_range_mh_seconds", "%.6g" % best_per_call(lambda c: mh.range_search(c, 9), qcodes))
save("faiss_range_flat.i32", range_pairs(flat))
save("faiss_range_mh.i32", range_pairs(mh))

record("faiss_knn_dct_seconds", "%.6g" % best_per_call(lambda c: flat.search(c, 10), qcodes))
knn = [flat.search(c, 10) for c in qcodes]
save("faiss_knn_dct_d.i32", np.vstack([d for d, _ in knn]))
save("faiss_knn_dct_i.i32", np.vstack([i for _, i in knn]))

# --- 15 queries, 10 nearest by mw --------------------------------------------------
mw = np.fromfile(os.path.join(coll, "mw.u8"), dtype=np.uint8).reshape(-1, 72)
flat_mw = faiss.IndexBinaryFlat(576)
flat_mw.add(mw)
mq = mw[mwq].copy()
for label, t_count in (("1", 1), ("T", threads)):
    faiss.omp_set_num_threads(t_count)
    flat_mw.search(mq, 10)  # warm
    best = float("inf")
    for _ in range(ROUNDS):
        t = time.perf_counter()
        d, i = flat_mw.search(mq, 10)
        best = min(best, time.perf_counter() - t)
    record("faiss_mw_%s_seconds" % label, "%.6g" % best)
    save("faiss_mw_%s_d.i32" % label, d)
    save("faiss_mw_%s_i.i32" % label, i)
del flat_mw, mw, mq

# --- self-join within dct <= 8: every code against the MultiHash index ---------------
# Its cost is linear in the number of codes searched: a pilot of 2,000 sets
# how many fit in the budget, and the time for all n is extrapolated from them.
faiss.omp_set_num_threads(threads)
rng = np.random.default_rng(7)
pilot = np.sort(rng.choice(n, min(n, 2000), replace=False))
t = time.perf_counter()
mh.range_search(dct[pilot], 9)
per_code = (time.perf_counter() - t) / len(pilot)
m = int(min(n, max(len(pilot), JOIN_BUDGET / max(per_code, 1e-9))))
subset = np.sort(rng.choice(n, m, replace=False))
t = time.perf_counter()
lims, _, ids = mh.range_search(dct[subset], 9)
elapsed = time.perf_counter() - t
record("faiss_join_codes_searched", m)
record("faiss_join_seconds_measured", "%.6g" % elapsed)
record("faiss_join_seconds", "%.6g" % (elapsed * n / m))


def subset_pairs(subset, lims, ids, n):
    """The pairs (a, b), a < b, one of them in `subset`, from range_search."""
    a = np.repeat(subset.astype(np.int64), np.diff(lims).astype(np.int64))
    b = ids.astype(np.int64)
    keep = a != b
    a, b = np.minimum(a[keep], b[keep]), np.maximum(a[keep], b[keep])
    pairs = np.unique(a * n + b)
    return np.column_stack((pairs // n, pairs % n))


pairs = subset_pairs(subset, lims, ids, n)
save("faiss_join_subset.i32", subset)
save("faiss_join_pairs.i32", pairs)
record("faiss_join_pairs", len(pairs))
del mh, flat

# --- the N7 dct values within dct <= 6: the pairs of a subset, as a check ----------
dct7 = np.fromfile(os.path.join(coll, "dct7.u8"), dtype=np.uint8).reshape(-1, 8)
n7 = dct7.shape[0]
mh7 = faiss.IndexBinaryMultiHash(64, 4, 16)
mh7.nflip = 1
mh7.add(dct7)
subset7 = np.sort(rng.choice(n7, min(n7, 20000), replace=False))
lims, _, ids = mh7.range_search(dct7[subset7], 7)
pairs7 = subset_pairs(subset7, lims, ids, n7)
save("faiss_join7_subset.i32", subset7)
save("faiss_join7_pairs.i32", pairs7)
record("faiss_join7_codes_searched", len(subset7))
record("faiss_join7_pairs", len(pairs7))
