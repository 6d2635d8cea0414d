"""What the FAISS scripts of the benchmarks share: the best time of a few
rounds, per call or of one long call (time.perf_counter()), and the
machine's load beside a figure."""
import time


def best_per_call(fn, queries, rounds=5, warm=False):
    """The best of `rounds` rounds of one call per query: seconds per call
    (after one round not timed, with `warm`)."""
    if warm:
        for q in queries:
            fn(q)
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        for q in queries:
            fn(q)
        best = min(best, time.perf_counter() - t)
    return best / len(queries)


def best_of(fn, rounds=3):
    """The best of `rounds` calls of fn: seconds."""
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def load():
    """The machine's load averages over 1, 5 and 15 minutes, as one string."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])
