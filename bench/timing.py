"""Best-of timings shared by the bench scripts: the machine is shared, so the minimum of
several runs is the figure least disturbed by other load."""
import time


def best(fn, repeats, setup=None):
    """The shortest of `repeats` timed calls of fn(); setup() runs untimed before each."""
    shortest = float("inf")
    for _ in range(repeats):
        if setup:
            setup()
        start = time.perf_counter()
        fn()
        shortest = min(shortest, time.perf_counter() - start)
    return shortest


def best_each(fns, repeats):
    """The shortest time of each function, run in turn so that load changes meet them all."""
    times = [float("inf")] * len(fns)
    for _ in range(repeats):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            times[i] = min(times[i], time.perf_counter() - start)
    return times
