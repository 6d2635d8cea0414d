"""FAISS flat (IndexBinaryFlat, 1 thread) on the collections of
bench/make_distributions.py: per kind, one range query within dct 8 per call
(range_search keeps distances below its radius: 9), the 10 nearest per call,
and the 1000 queries in one range call; best of 5 rounds, each over the
first 200 queries. Prints "KIND.key<TAB>value" lines; the pairs found by
the 1000 queries are counted for the comparison with Ferrolune's.

    /usr/bin/python3 bench/distributions_faiss.py DIR KIND...
"""
import os
import sys

import faiss
import numpy as np
from faiss_timing import best_of, best_per_call

faiss.omp_set_num_threads(1)
root = sys.argv[1]


for kind in sys.argv[2:]:
    d = os.path.join(root, kind)
    codes = np.fromfile(os.path.join(d, "dct.u8"), dtype=np.uint8).reshape(-1, 8)
    q = np.fromfile(os.path.join(d, "queries.u8"), dtype=np.uint8).reshape(-1, 8)
    flat = faiss.IndexBinaryFlat(64)
    flat.add(codes)
    one = [q[k : k + 1] for k in range(200)]
    print("%s.range1_seconds\t%.6g" % (kind, best_per_call(lambda c: flat.range_search(c, 9), one, warm=True)))
    print("%s.knn1_seconds\t%.6g" % (kind, best_per_call(lambda c: flat.search(c, 10), one, warm=True)))
    print("%s.batch_seconds\t%.6g" % (kind, best_of(lambda: flat.range_search(q, 9))))
    lims, _, _ = flat.range_search(q, 9)
    print("%s.batch_pairs\t%d" % (kind, int(lims[-1])))
    sys.stdout.flush()
