"""The collections of the distribution benchmarks (bench/steps/55-distributions.sh):
for each way dct values fall, N signatures under DIR/KIND/ as raw files

  dct.u8       N x 8 bytes, least significant byte first
  queries.u8   1000 x 8 bytes: single uploads, each a member's dct value with
               0 to 3 bits flipped (members drawn at random)
  done         written last

and, shared by every kind, DIR/mw.u8 (N x 8 bytes), DIR/rd.u8 (N x 16) and
DIR/hstrada.u8 (N x 16), random bytes. The kinds:

  uniform    every bit random
  biased16   16 bits (every 4th) set with p = 0.9, the others random
  biased32   32 bits (every other) set with p = 0.97, the others random
  clustered  60% of the codes within 1 to 4 bits of 1,000 random centres
  copies     10% of the codes exact copies of 1,000 random codes (100 each)

    /usr/bin/python3 bench/make_distributions.py DIR SEED [N]
"""
import os
import sys

import numpy as np

out = sys.argv[1]
seed = int(sys.argv[2])
n = int(float(sys.argv[3])) if len(sys.argv) > 3 else 1_000_000
rng = np.random.default_rng(seed)
os.makedirs(out, exist_ok=True)


def random_codes(m):
    return rng.integers(0, 2**63, m, dtype=np.uint64) * np.uint64(2) + rng.integers(
        0, 2, m, dtype=np.uint64
    )


def biased(m, every, p):
    c = random_codes(m)
    for b in range(0, 64, every):
        bit = np.uint64(1) << np.uint64(b)
        on = rng.random(m) < p
        c = np.where(on, c | bit, c & ~bit)
    return c


def flip(c, counts):
    c = c.copy()
    for k in range(int(counts.max()) if len(counts) else 0):
        pick = counts > k
        bits = rng.integers(0, 64, int(pick.sum())).astype(np.uint64)
        c[pick] ^= np.uint64(1) << bits
    return c


def clustered(m):
    c = random_codes(m)
    near = rng.permutation(m)[: int(0.6 * m)]
    centres = random_codes(1000)
    c[near] = flip(centres[rng.integers(0, 1000, len(near))], rng.integers(1, 5, len(near)))
    return c


def copies(m):
    c = random_codes(m)
    at = rng.permutation(m)[: m // 10]
    c[at] = np.repeat(random_codes(1000), len(at) // 1000 + 1)[: len(at)]
    return c


kinds = {
    "uniform": lambda m: random_codes(m),
    "biased16": lambda m: biased(m, 4, 0.9),
    "biased32": lambda m: biased(m, 2, 0.97),
    "clustered": clustered,
    "copies": copies,
}
for col, width in (("mw", 8), ("rd", 16), ("hstrada", 16)):
    rng.integers(0, 256, n * width, dtype=np.uint8).tofile(os.path.join(out, col + ".u8"))
for kind, make in kinds.items():
    d = os.path.join(out, kind)
    os.makedirs(d, exist_ok=True)
    codes = make(n).astype("<u8")
    codes.tofile(os.path.join(d, "dct.u8"))
    q = flip(codes[rng.integers(0, n, 1000)], rng.integers(0, 4, 1000)).astype("<u8")
    q.tofile(os.path.join(d, "queries.u8"))
    open(os.path.join(d, "done"), "w").close()
open(os.path.join(out, "done"), "w").close()
