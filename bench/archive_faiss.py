"""FAISS, the peer of the archive benchmarks (bench/steps/50-archive.sh), on
the collection bench/make_collection.py wrote. Prints "key<TAB>value" lines
and leaves what FAISS found in OUT_DIR as little-endian int32 files, for
bench/archive.R to compare with Ferrolune's answers:

  range1.i32          (query number, member) within dct <= 8, the 50 queries
  q1000.i32           1000 members used as a batch of queries
  range1000.i32       (query number, member) within dct <= 8 for that batch
  knn_planted_d.i32   10 nearest distances of the 50 planted queries
  knn_random.u8       50 random codes (not members), and
  knn_random_d.i32    their 10 nearest distances

Every index is built before the timing, on 1 thread. range_search keeps
distances strictly below its radius: "within 8" is radius 9.
IndexBinaryMultiHash(64, 4, 16) with nflip = 2 is exact for radius 8.

    /usr/bin/python3 bench/archive_faiss.py COLLECTION_DIR OUT_DIR
"""
import os
import sys

import faiss
import numpy as np
from faiss_timing import best_of, best_per_call

coll, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)


def record(key, value):
    print("%s\t%s" % (key, value), flush=True)


def save(name, a):
    np.ascontiguousarray(a, dtype="<i4").tofile(os.path.join(out, name))


faiss.omp_set_num_threads(1)
dct = np.fromfile(os.path.join(coll, "dct.u8"), dtype=np.uint8).reshape(-1, 8)
n = dct.shape[0]
queries = np.fromfile(os.path.join(coll, "queries.i32"), dtype="<i4")
qcodes = [dct[q:q + 1].copy() for q in queries]
record("faiss_version", faiss.__version__)
flat = faiss.IndexBinaryFlat(64)
flat.add(dct)
mh = faiss.IndexBinaryMultiHash(64, 4, 16)
mh.nflip = 2
mh.add(dct)

record("range_flat_seconds", "%.6g" % best_per_call(lambda c: flat.range_search(c, 9), qcodes))
record("range_mh_seconds", "%.6g" % best_per_call(lambda c: mh.range_search(c, 9), qcodes))
rows = []
for k, c in enumerate(qcodes):
    _, _, ids = flat.range_search(c, 9)
    rows.extend((k, int(j)) for j in sorted(ids))
save("range1.i32", np.array(rows).reshape(-1, 2))

rng = np.random.default_rng(7)
q1000 = np.sort(rng.choice(n, 1000, replace=False)).astype(np.int32)
save("q1000.i32", q1000)
codes1000 = dct[q1000].copy()
record("range1000_flat_seconds", "%.6g" % best_of(lambda: flat.range_search(codes1000, 9)))
lims, _, ids = flat.range_search(codes1000, 9)
rows = []
for k in range(len(q1000)):
    rows.extend((k, int(j)) for j in sorted(ids[lims[k]:lims[k + 1]]))
save("range1000.i32", np.array(rows).reshape(-1, 2))

record("knn_planted_seconds", "%.6g" % best_per_call(lambda c: flat.search(c, 10), qcodes))
save("knn_planted_d.i32", np.vstack([flat.search(c, 10)[0] for c in qcodes]))
rcodes = rng.integers(0, 256, (50, 8), dtype=np.uint8)
rcodes.tofile(os.path.join(out, "knn_random.u8"))
rq = [rcodes[k:k + 1].copy() for k in range(50)]
record("knn_random_seconds", "%.6g" % best_per_call(lambda c: flat.search(c, 10), rq))
save("knn_random_d.i32", np.vstack([flat.search(c, 10)[0] for c in rq]))
