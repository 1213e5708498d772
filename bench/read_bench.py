"""Throughput of the raw column read beside numpy.fromfile of the same data file, and the
speed-up of reading N columns of one table from N threads.

Writes its tables under a temporary directory (10**7 elements per column by default): a
StandardStMan Double scalar column and a tiled Complex [4, 64] column, each little- and
big-endian, and a table of N = min(4, cores) Double columns. Prints the best of R runs
of each read and the ratios. Run with the built modules on the path, e.g.
PYTHONPATH=build/python python3 bench/read_bench.py [elements] [repeats].

Tables open through the `table` class when it reads columns, else straight through the
engine by the raw-road test hooks (which build the tables in either case).
"""
import os
import sys
import tempfile
import threading
import time

import numpy as np

import _tavorine_raw_hooks as hooks


def open_table(path):
    """A column reader of the table at path, and the name of the road it takes."""
    try:
        from tavorine import tables

        t = tables.table(path, readonly=True, lockoptions="nolock")
        t.getcol  # the class reads columns once its read methods exist
        return (lambda column: t.getcol(column)), "tables.table(...).getcol"
    except Exception:
        t = hooks.open(path)
        return (lambda column: hooks.getcol(t, column)), "engine raw road (test hooks)"


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    elements = int(sys.argv[1]) if len(sys.argv) > 1 else 10 ** 7
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print(f"{elements} elements per column, best of {repeats}")
    with tempfile.TemporaryDirectory() as scratch:
        for kind, column, rows, data_file, dtype, need in [
            ("scalars", "D0", elements, "table.f0", np.float64, 0.8),
            ("tiled", "VIS", elements // 256, "table.f0_TSM0", np.complex64, 0.8),
        ]:
            for big in (False, True):
                path = os.path.join(scratch, f"{kind}-{'big' if big else 'little'}")
                hooks.make_bench(path, big, kind, rows)
                getcol, road = open_table(path)
                values = getcol(column)
                assert values.size == rows * (1 if kind == "scalars" else 256)
                raw = best(lambda: getcol(column), repeats)
                whole = os.path.join(path, data_file)
                fromfile = best(lambda: np.fromfile(whole, dtype=dtype), repeats)
                target = need if not big else 0.5
                ratio = fromfile / raw
                print(f"{kind:8s} {'big' if big else 'little':6s} getcol {raw * 1e3:8.2f} ms  "
                      f"fromfile {fromfile * 1e3:8.2f} ms  throughput ratio {ratio:5.2f} (target >= {target})"
                      f"  [{road}]")

        n = min(4, os.cpu_count() or 1)
        path = os.path.join(scratch, "threads")
        hooks.make_bench(path, False, "scalars", elements // n, n)
        getcol, _ = open_table(path)
        columns = [f"D{c}" for c in range(n)]
        for c in columns:
            getcol(c)

        def serial():
            for c in columns:
                getcol(c)

        def parallel():
            threads = [threading.Thread(target=getcol, args=(c,)) for c in columns]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        one = best(serial, repeats)
        many = best(parallel, repeats)
        print(f"threads  N={n}: one thread {one * 1e3:.2f} ms, {n} threads {many * 1e3:.2f} ms, "
              f"speed-up {one / many:.2f} (target >= {0.75 * n:.2f})")

        # What the machine gives N threads right now: NumPy sums, which release the
        # interpreter, over arrays of the same size. A loaded machine caps both figures.
        arrays = [np.ones(elements // n) for _ in columns]

        def sums(k):
            for _ in range(4):
                arrays[k].sum()

        one = best(lambda: [sums(k) for k in range(n)], repeats)
        threads_of = lambda: [threading.Thread(target=sums, args=(k,)) for k in range(n)]

        def parallel_sums():
            threads = threads_of()
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        many = best(parallel_sums, repeats)
        print(f"baseline N={n}: numpy sums one thread {one * 1e3:.2f} ms, {n} threads {many * 1e3:.2f} ms, "
              f"speed-up {one / many:.2f}")


if __name__ == "__main__":
    main()
