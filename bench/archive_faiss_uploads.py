"""FAISS flat on the codes of an archive built by bench/archive_1e8.R's
build8 (WORK_DIR/codes8.u8), in memory, on THREADS threads (default 1): the
peer of bench/archive_uploads.R's rows. One upload per call: range_search
of one query within dct 8 (radius 9, exclusive), the median over the first
50 queries, and a search of its 10 nearest the same way; the 1000 uploads:
one range_search call of the first 1000 queries (the first 100 timed and
scaled to 1000 when QUERIES=100 is given, to bound the time).

    /usr/bin/python3 bench/archive_faiss_uploads.py WORK_DIR OUT.tsv
"""
import os
import statistics
import sys
import time

import faiss
import numpy as np
from faiss_timing import load

work, out_file = sys.argv[1], sys.argv[2]
threads = int(os.environ.get("THREADS", "1"))
nbatch = int(os.environ.get("QUERIES", "1000"))


def record(key, value):
    with open(out_file, "a") as f:
        f.write("faissup.%s\t%s\n" % (key, value))
    print("  %-28s %s" % (key, value), flush=True)


faiss.omp_set_num_threads(threads)
codes = np.fromfile(os.path.join(work, "codes8.u8"), dtype=np.uint8).reshape(-1, 8)
q = np.fromfile(os.path.join(work, "q8.u8"), dtype=np.uint8).reshape(-1, 8)
flat = faiss.IndexBinaryFlat(64)
flat.add(codes)
del codes
record("faiss_version", faiss.__version__)
record("codes", flat.ntotal)
record("threads", threads)
record("load", load())
one, near = [], []
pairs = 0
for k in range(min(50, len(q))):
    t = time.perf_counter()
    lims, _, _ = flat.range_search(q[k : k + 1], 9)
    one.append(time.perf_counter() - t)
    pairs += int(lims[-1])
    t = time.perf_counter()
    flat.search(q[k : k + 1], 10)
    near.append(time.perf_counter() - t)
record("range1_seconds", "%.6g" % statistics.median(one))
record("range1_pairs", pairs)
record("knn1_seconds", "%.6g" % statistics.median(near))
nq = min(1000, len(q))
sub = min(nbatch, nq)
t = time.perf_counter()
lims, _, _ = flat.range_search(q[:sub], 9)
sec = time.perf_counter() - t
record("batch_queries_timed", sub)
record("batch_seconds", "%.6g" % (sec * nq / sub))
record("batch_dct_pairs_timed", int(lims[-1]))
record("load_after", load())
record("status", "ok")
