"""FAISS flat range search on the codes of the archive of 1e8
(bench/archive_1e8.R writes them to WORK_DIR/codes8.u8), in memory, on 15
threads: the peer of the row "1000 queries within c(dct = 8, mw = 0.25)
against 1e8" (FAISS on dct alone).

    /usr/bin/python3 bench/archive_faiss_1e8.py WORK_DIR OUT.tsv

One range_search over 1e8 codes scans them all for every query, so the
first QUERIES (default 150, a multiple of 15) of the 1000 are timed in one
call and the time of all 1000 is that times 1000 / QUERIES (linear: each
query is one pass over the codes); when that is under 120 s, the 1000 are
also timed in one call. Its pairs are checked against the brute force of
bench/scan_codes.c (WORK_DIR/brute8.i32).
"""
import os
import sys
import time

import faiss
import numpy as np
from faiss_timing import load

work, out_file = sys.argv[1], sys.argv[2]
threads = int(os.environ.get("ARCHIVE_1E8_THREADS", "15"))
nsub = int(os.environ.get("ARCHIVE_1E8_FAISS_QUERIES", "150"))


def record(key, value):
    with open(out_file, "a") as f:
        f.write("faiss8.%s\t%s\n" % (key, value))
    print("  %-28s %s" % (key, value), flush=True)


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024


faiss.omp_set_num_threads(threads)
codes = np.fromfile(os.path.join(work, "codes8.u8"), dtype=np.uint8).reshape(-1, 8)
q = np.fromfile(os.path.join(work, "q8.u8"), dtype=np.uint8).reshape(-1, 8)
flat = faiss.IndexBinaryFlat(64)
flat.add(codes)
del codes
record("faiss_version", faiss.__version__)
record("codes", flat.ntotal)
flat.range_search(q[:threads], 9)  # warm
record("load", load())
t = time.perf_counter()
lims, _, ids = flat.range_search(q[:nsub], 9)
sec = time.perf_counter() - t
record("subset_queries", nsub)
record("subset_seconds", "%.6g" % sec)
record("extrapolated_1000_seconds", "%.6g" % (sec * len(q) / nsub))
brute = np.fromfile(os.path.join(work, "brute8.i32"), dtype="<i4").reshape(-1, 2)
mine = sorted((k, int(j)) for k in range(nsub) for j in ids[lims[k]:lims[k + 1]])
theirs = sorted((int(a), int(b)) for a, b in brute if a < nsub)
record("subset_same_pairs", "yes" if mine == theirs else "no")
if sec * len(q) / nsub < 120:
    t = time.perf_counter()
    lims, _, ids = flat.range_search(q, 9)
    record("all_seconds", "%.6g" % (time.perf_counter() - t))
    record("all_pairs", len(ids))
    mine = sorted((k, int(j)) for k in range(len(q)) for j in ids[lims[k]:lims[k + 1]])
    record("all_same_pairs", "yes" if mine == sorted((int(a), int(b)) for a, b in brute) else "no")
record("hwm_bytes", status("VmHWM"))
record("status", "ok")
