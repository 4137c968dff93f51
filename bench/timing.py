"""Timing helper shared by the Python benchmarks."""
import time


def best_time(function, repeats=7):
    """Shortest wall-clock time of repeats calls of function, in seconds."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)
