"""FAISS's exhaustive binary search on the codes bench/sets.R wrote, for
comparison: IndexBinaryFlat over n codes, the first code as the query,
k = 10, one thread. Prints "key<TAB>seconds" lines (best of several runs).

    /usr/bin/python3 bench/faiss_binary.py CODES_DIR
"""
import sys
import time

import faiss
import numpy as np

codes_dir = sys.argv[1]
faiss.omp_set_num_threads(1)


def best_search(path, nbytes, runs=20):
    codes = np.fromfile(path, dtype=np.uint8).reshape(-1, nbytes)
    index = faiss.IndexBinaryFlat(nbytes * 8)
    index.add(codes)
    query = codes[:1].copy()
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        index.search(query, 10)
        best = min(best, time.perf_counter() - t)
    return best


print("faiss_dct_seconds\t%.6g" % best_search(codes_dir + "/dct.bin", 8))
print("faiss_mw_seconds\t%.6g" % best_search(codes_dir + "/mw.bin", 72))
