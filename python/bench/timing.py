"""Timing shared by the package's benchmarks, which run as scripts from
this folder (so that `import timing` finds this file)."""

import time


def best_seconds(call, repeat):
    """The shortest of `repeat` timed calls of `call`, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best
