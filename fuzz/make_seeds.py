#!/usr/bin/env python3
"""Writes the hand-picked edge cases into fuzz/seeds/<target>/, laid out the
way each target reads its input (see the comment at the top of each target).
Rerun after changing a layout; the seeds are kept in the repository."""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def i32(v): return struct.pack("<i", v)
def u64(v): return struct.pack("<Q", v)
def f64(v): return struct.pack("<d", v)
def b(*v): return bytes(v)


TEXTS = [b"0x1F", b"0X1f", b"1F", b"1f", b"00ff", b"", b"0", b"0x", b"0X", b"0xg", b"G", b"0G",
         b" 1F", b"+1F", b"-1F", b"x1F", b"0x0x1", b"0xx1", b"00x1", b"12 34", b"12g4", b"1F\n",
         b"f" * 16, b"f" * 18, b"123456789abcdef01", b"1" + b"0" * 16, b"0x" + b"0" * 16 + b"1",
         b"aBcDeF", b"8" + b"0" * 15, b"0123456789abcdef", b"fedcba9876543210", b"\x80ff",
         b"ab\x00cd"]

PAIRS = [(b"0x1F", b"0x0F"), (b"1", b"0x1"), (b"f" * 16, b"0"),
         (b"0123456789abcdef", b"fedcba9876543210"), (b"", b"0x3"), (b"zz", b"yy"),
         (b"8" + b"0" * 15, b"0")]

M = 2**64 - 1


def hex_pair(flags, a, c):
    return b(flags) + struct.pack("<H", len(a)) + a + c


def hd2(a, c, flags=0, len_a=None, len_b=None):
    la = len(a) if len_a is None else len_a
    lb = len(c) if len_b is None else len_b
    if la != lb:
        flags |= 4
    head = b(flags) + i32(la) + (i32(lb) if flags & 4 else b"")
    return head + bytes(a[:max(la, 0)]) + bytes(c[:max(lb, 0)])


def cc(x, y, x_count=None, extra=0, flags=0, previous=0.25, threshold=0.5, n=None):
    n = len(y) if n is None else n
    x_count = len(x) if x_count is None else x_count
    return (i32(n) + i32(x_count) + b(extra) + b(flags) + f64(previous) + f64(threshold) +
            bytes(x) + bytes(y))


def sig(dct, mw, rd, hs):
    return u64(dct) + i32(len(mw)) + i32(len(rd)) + i32(len(hs)), bytes(mw) + bytes(rd) + bytes(hs)


def measures(a, c, flags=0):
    ha, da = sig(*a)
    hb, db = sig(*c)
    return b(flags) + ha + hb + da + db


NAN = float("nan")
R8 = [3, 1, 4, 1, 5, 9, 2, 6]

SEEDS = {
    "hatol": [b(0) + t for t in TEXTS] + [b(1)],
    "hamming_distance": [hex_pair(0, a, c) for a, c in PAIRS] +
                        [hex_pair(1, b"", b"ff"), hex_pair(3, b"", b"")],
    "hamming_distance_64bit": [u64(0) + u64(M), u64(0) + u64(0), u64(0x1F) + u64(0x0F),
                               u64(2**63) + u64(1)],
    "bitcount8": [bytes([0, 0x80, 0x0F, 0xAA, 0x55, 0x7F, 0xFF])],
    "hammingdistance2": [
        hd2([0x0F, 0], [0, 1]), hd2([0xFF], [0]), hd2([0xFF] * 3, [0] * 3), hd2([1, 2, 3], [1, 2, 3]),
        hd2([10, 20, 30, 40, 50], [50, 40, 30, 20, 10]), hd2([1, 2], [1, 2, 3]),
        hd2([1], [1], flags=1), hd2([1], [1], flags=2), hd2([], []), hd2([], [], len_a=-1, len_b=-1),
        hd2([1, 2], [1, 2], len_a=-2**31, len_b=-2**31), hd2([1, 2, 3] * 3, [1, 2, 255] * 3)],
    "crosscorr": [
        cc([1, 2, 3, 4], [1, 2, 3, 4]), cc([1, 2, 3, 4], [1, 2, 3, 4], threshold=1.0),
        cc([1, 2, 3, 4], [1, 2, 3, 4], threshold=NAN), cc([1, 2, 3, 4], [4, 1, 2, 3]),
        cc([1, 2, 3, 4], [4, 3, 2, 1]), cc([1, 2, 3], [1, 3, 2]),
        cc([10, 20, 30, 40, 50], [50, 40, 30, 20, 10]), cc([1, 2, 3, 4], [5, 5, 5, 5], threshold=-1.0),
        cc([5, 5, 5, 5], [1, 2, 3, 4], threshold=0.0), cc([7], [9]),
        cc([1, 2], [], threshold=-0.5, extra=2), cc([1, 2, 3], [], n=-3, extra=3, threshold=-0.5),
        cc([], [], n=-3, flags=1, previous=NAN), cc([1, 2, 3, 4, 9, 9], [1, 2, 3, 4], extra=2),
        cc([1, 2, 3, 4], [1, 2, 3, 4], x_count=0), cc([1, 2, 3, 4], [1, 2, 3, 4], x_count=99),
        cc(R8, R8[3:] + R8[:3], previous=-1.0)],
    "measures": [
        measures((0x0123456789abcdef, [10, 20, 30, 40, 50], R8, [0, 255, 7]),
                 (0x0123456789abcdef, [10, 20, 30, 40, 50], R8, [0, 255, 7])),
        measures((0, [1, 2, 3], [10, 20, 30, 40, 50], [0, 255]),
                 (M, [1, 2, 3, 4], [50, 40, 30, 20, 10], [255, 0])),
        measures((1, [], [7, 7, 7, 7], []), (2, [], [1, 2, 3, 4], [1, 2, 3])),
        measures((1, [], [1, 2, 3], [1, 2, 3]), (2, [], [], [])),
        measures((1, [], [], []), (2, [], [], []), flags=1),
        measures((1, [5], [1, 2], [9, 9, 9]), (2, [5], [1, 2, 3, 4], [1])),
    ],
}

def search_seed(blocks, base, hows, lengths=(4, 3, 4), limits=(17, 0, 0, 0), queries=()):
    """hows: per member (how byte, extra bytes); queries: (pick, radius, k)."""
    out = b(blocks - 1) + b(len(hows)) + u64(base)
    for how, extra in hows:
        out += b(how) + bytes(extra)
    for i in range(len(hows)):
        for c, ln in enumerate(lengths):
            out += b(ln) + bytes((i * 7 + c + t) % 256 for t in range(ln))
    out += bytes(limits) + b(len(queries))
    for pick, radius, k in queries:
        out += b(pick) + b(radius) + b(k)
    return out


B = 0x0123456789abcdef
SEEDS["search_index"] = [
    # all-equal codes: every radius finds all, ties all the way
    search_seed(4, B, [(0, b"")] * 12, queries=[(0, 0, 5), (3, 64, 20), (1, 1, 12)]),
    # codes differing in one block only (block 1 of 4), radius 0 and 64
    search_seed(4, B, [(2 | (1 << 2), b(i, i * 3)) for i in range(10)],
                queries=[(0, 0, 3), (2, 64, 3), (5, 4, 11)]),
    # k larger than the set, one block and sixteen
    search_seed(1, B, [(1, u64(B ^ (1 << i))) for i in range(6)], queries=[(0, 2, 200), (9, 64, 50)]),
    search_seed(16, B, [(3, b(i)) for i in range(20)], limits=(9, 61, 0, 101),
                queries=[(0, 3, 255), (1, 63, 4)]),
    # mw of other lengths (-1) under an mw limit, rd and hstrada limits
    search_seed(3, B, [(3, b(i * 5)) for i in range(9)], lengths=(8, 6, 8), limits=(21, 121, 101, 255),
                queries=[(2, 5, 3)]),
    # the extreme codes (all zeros, all ones, twice each) under an exact
    # search, in one block (the whole hash a single key) and in several
    *[search_seed(m, 0, [(0, b""), (1, u64(M)), (1, u64(M)), (0, b""), (1, u64(M ^ (1 << 63))),
                         (1, u64(1)), (1, u64(M ^ 1))], limits=(1, 0, 0, 0),
                  queries=[(1, 0, 2), (0, 0, 2), (4, 0, 1), (2, 1, 3)]) for m in (1, 2, 16)],
]


def block_edges(m):
    """The first and the last bit of each of the m blocks."""
    widths = [64 // m + (1 if k < 64 % m else 0) for k in range(m)]
    starts = [sum(widths[:k]) for k in range(m)]
    return starts, [s + w - 1 for s, w in zip(starts, widths)]


# For every block count: the base; the base with one bit flipped, for every
# bit (the bits where two blocks meet among them); the base with one bit
# flipped in every block, at each block's first bit and at its last (as far
# as possible from the base while no block is more than one bit off); and
# enough members that the index looks values up rather than scanning. The
# queries are the base at the radii around the block count, where the
# blocks' own radii change.
for m in range(1, 17):
    first, last = block_edges(m)
    hows = [(0, b"")] + [(1, u64(B ^ (1 << bit))) for bit in range(64)]
    hows += [(1, u64(B ^ sum(1 << bit for bit in edge))) for edge in (first, last)]
    radii = sorted({r for r in (0, 1, 2, m - 1, m, m + 1, 2 * m) if 0 <= r <= 64})
    SEEDS["search_index"].append(
        search_seed(m, B, hows, lengths=(1, 1, 1), limits=(1 | (2 << 1), 0, 0, 0),
                    queries=[(0, r, 70) for r in radii]))


# dct_loops: a query, a radius (signed byte), the first target, the codes;
# then mw: the query's length, the targets' lengths, the bytes. Codes at
# every distance around the radius, counts around the vector widths, mw
# lengths around 64 bytes (and 0, and unequal ones).
def dct_loops(q, radius, first, codes, q_len=0, mw_lens=(), fill=0x5A):
    head = u64(q) + b(radius & 0xFF) + b(first) + struct.pack("<H", len(codes))
    body = b"".join(u64(c) for c in codes)
    mw = b(q_len) + b(len(mw_lens)) + bytes(mw_lens)
    return head + body + mw + bytes((fill + 37 * i) & 0xFF for i in range(q_len + sum(mw_lens)))


def near(q, bits):
    """q with its lowest `bits` bits flipped."""
    return q ^ ((1 << bits) - 1 if bits < 64 else M)


Q = 0x0123456789ABCDEF
SEEDS["dct_loops"] = [
    dct_loops(Q, 8, 0, [near(Q, d) for d in range(0, 65)]),
    dct_loops(Q, 0, 0, [Q] * 33),
    dct_loops(Q, -1, 0, [Q] * 9),
    dct_loops(Q, 64, 5, [near(Q, d % 65) for d in range(0, 130, 7)]),
    dct_loops(Q, 7, 3, [near(Q, 7), near(Q, 8), near(Q, 6)] * 11),
    dct_loops(Q, 8, 0, [], q_len=72, mw_lens=(72, 0, 71, 72, 136, 64, 65, 63)),
    dct_loops(Q, 8, 0, [Q], q_len=0, mw_lens=(0, 0, 1)),
    dct_loops(Q, 8, 0, [Q] * 8, q_len=136, mw_lens=(136, 128, 136), fill=0xFF),
]


for target, seeds in SEEDS.items():
    d = os.path.join(HERE, "seeds", target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for k, s in enumerate(seeds):
        with open(os.path.join(d, "edge-%02d" % k), "wb") as f:
            f.write(s)
