"""The collection the search benchmarks (bench/steps/40-search.sh) run on,
written once per seed as raw files under DIR:

  dct.u8      N x 8 bytes: the 64-bit dct values, least significant byte
              first (the byte order of a signature set's packed dct)
  mw.u8       N x 72 bytes, rd.u8 N x 40 bytes, hstrada.u8 N x 128 bytes
  group.i32   N group numbers (0 for a member of no planted group)
  dct7.u8     N7 x 8 bytes: dct values alone, with planted groups as well
  queries.i32 the members used as single queries, mwq.i32 the 15 mw queries
              (0-based positions, each a member of a planted group)
  done        written last: the collection is complete

Every signature is random except the planted groups: about N / 20 groups of
2 to 5 members, a random base and its variants, each variant with 1 to 8 of
the base's dct bits flipped, 1 to 24 mw bits flipped, every rd byte moved by
up to +-a (a from 0 to 96 per variant, so that some variants miss an rd limit
of 0.2) and every hstrada byte by up to +-4, clipped to 0..255. The members
of a group sit at random positions.

    /usr/bin/python3 bench/make_collection.py DIR SEED [N [N7]]
"""
import os
import sys

import numpy as np

out_dir = sys.argv[1]
seed = int(sys.argv[2])
n = int(float(sys.argv[3])) if len(sys.argv) > 3 else 1_000_000
n7 = int(float(sys.argv[4])) if len(sys.argv) > 4 else 10_000_000
rng = np.random.default_rng(seed)
os.makedirs(out_dir, exist_ok=True)


def plant_groups(n, rng):
    """Random groups of 2 to 5 members at random positions: for each group
    member its position, the position of its group's base, and the group."""
    groups = n // 20
    sizes = rng.integers(2, 6, groups)
    total = int(sizes.sum())
    if total > n:  # only for tiny n
        keep = np.cumsum(sizes) <= n
        sizes = sizes[keep]
        groups = len(sizes)
        total = int(sizes.sum())
    pos = rng.permutation(n)[:total]
    group = np.repeat(np.arange(1, groups + 1, dtype=np.int32), sizes)
    first = np.concatenate(([0], np.cumsum(sizes)[:-1]))
    base = np.repeat(pos[first], sizes)
    variant = np.ones(total, dtype=bool)
    variant[first] = False
    return pos[variant], base[variant], pos, group


def flip_dct(dct, pos, base, rng):
    """Each variant: its base's dct with 1 to 8 distinct bits flipped."""
    v = len(pos)
    k = rng.integers(1, 9, v)
    order = np.argsort(rng.random((v, 64)), axis=1)
    chosen = np.arange(64)[None, :] < k[:, None]  # the first k of a random order
    bits = np.where(chosen, np.uint64(1) << order.astype(np.uint64), np.uint64(0))
    mask = np.bitwise_or.reduce(bits, axis=1)
    dct[pos] = dct[base] ^ mask


def random_bytes(rows, cols):
    return rng.integers(0, 256, (rows, cols), dtype=np.uint8)


# --- 1e6 signatures ------------------------------------------------------------
dct = rng.integers(0, 2**64, n, dtype=np.uint64, endpoint=False)
mw = random_bytes(n, 72)
rd = random_bytes(n, 40)
hstrada = random_bytes(n, 128)
var, base, members, group_of = plant_groups(n, rng)
flip_dct(dct, var, base, rng)

v = len(var)
mw_new = mw[base].copy()
k = rng.integers(1, 25, v)
bitpos = rng.integers(0, 576, (v, 24))
for c in range(24):  # flip bit bitpos[:, c] for the variants with k > c
    sel = k > c
    rows = np.nonzero(sel)[0]
    b = bitpos[sel, c]
    mw_new[rows, b // 8] ^= (np.uint8(1) << (b % 8).astype(np.uint8))
mw[var] = mw_new

amp = rng.integers(0, 97, v)
noise = np.rint((rng.random((v, 40)) * 2 - 1) * amp[:, None]).astype(np.int16)
rd[var] = np.clip(rd[base].astype(np.int16) + noise, 0, 255).astype(np.uint8)
noise = rng.integers(-4, 5, (v, 128), dtype=np.int16)
hstrada[var] = np.clip(hstrada[base].astype(np.int16) + noise, 0, 255).astype(np.uint8)

group = np.zeros(n, dtype=np.int32)
group[members] = group_of

dct.astype("<u8").tofile(os.path.join(out_dir, "dct.u8"))
mw.tofile(os.path.join(out_dir, "mw.u8"))
rd.tofile(os.path.join(out_dir, "rd.u8"))
hstrada.tofile(os.path.join(out_dir, "hstrada.u8"))
group.astype("<i4").tofile(os.path.join(out_dir, "group.i32"))
rng.choice(members, 50, replace=False).astype("<i4").tofile(os.path.join(out_dir, "queries.i32"))
rng.choice(members, 15, replace=False).astype("<i4").tofile(os.path.join(out_dir, "mwq.i32"))
del mw, rd, hstrada

# --- 1e7 dct values --------------------------------------------------------------
dct7 = rng.integers(0, 2**64, n7, dtype=np.uint64, endpoint=False)
var, base, _, _ = plant_groups(n7, rng)
for s in range(0, len(var), 250_000):  # in pieces: the flip masks are v x 64
    flip_dct(dct7, var[s:s + 250_000], base[s:s + 250_000], rng)
dct7.astype("<u8").tofile(os.path.join(out_dir, "dct7.u8"))

with open(os.path.join(out_dir, "done"), "w") as f:
    f.write("seed %d, %d signatures, %d dct values\n" % (seed, n, n7))
