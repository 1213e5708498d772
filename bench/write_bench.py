"""Column writes from Python against writing the same bytes with ndarray.tofile.

Prints, per case, the best of a few runs of putcol + flush and of tofile, and their
ratio (tofile time / putcol time: 1.0 means as fast as a plain file write). Also the
peak memory of removing a few rows of a large table.

    python bench/write_bench.py [--rows 10000000] [--runs 3]
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from tavorine import tables


def best(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def case(name, desc, column, value, runs, tmp):
    path = os.path.join(tmp, name)
    t = tables.table(path, tables.maketabdesc([desc]), nrow=len(value))

    def put():
        t.putcol(column, value)
        t.flush()

    raw = os.path.join(tmp, name + ".raw")
    put_s = best(put, runs)
    tofile_s = best(lambda: value.tofile(raw), runs)
    t.close()
    print(f"{name:32s} putcol+flush {put_s:8.3f} s   tofile {tofile_s:8.3f} s   ratio {tofile_s / put_s:5.2f}")


REMOVE = r"""
import resource, sys
from tavorine import tables
t = tables.table(sys.argv[1])
t.removerows(list(range(0, 1000000, 100000)))
removed = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t.flush()
print(removed, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def removerows_peak(tmp, rows):
    # About 1 GB: a float64 [128] array column (1 KiB a row) over `rows` rows.
    path = os.path.join(tmp, "remove")
    t = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("V", 0.0, shape=[128])]), nrow=rows)
    chunk = 50000
    for start in range(0, rows, chunk):
        t.putcol("V", np.ones((min(chunk, rows - start), 128)), startrow=start)
        t.flush()
    t.close()
    size = sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
    baseline = subprocess.run([sys.executable, "-c", "import resource, tavorine, numpy;"
                               "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)"],
                              capture_output=True, text=True, check=True).stdout.strip()
    start = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", REMOVE, path], capture_output=True, text=True, check=True).stdout
    removed, flushed = (int(x) / 1024 for x in out.split())
    took = time.perf_counter() - start
    print(f"removerows of 10 rows, {rows} rows, {size / 1e9:.2f} GB table: peak RSS {removed:.0f} MiB after "
          f"removerows, {flushed:.0f} MiB after its flush (interpreter with tavorine and NumPy alone "
          f"{int(baseline) / 1024:.0f} MiB), {took:.1f} s with the flush")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--remove-rows", type=int, default=1_000_000)
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="tavorine-write-bench-")
    try:
        case("float64 scalar x %d" % args.rows, tables.makescacoldesc("D", 0.0), "D",
             np.random.default_rng(1).random(args.rows), args.runs, tmp)
        cube = (np.random.default_rng(2).random((10_000, 64, 4)) + 1j).astype(np.complex64)
        case("complex64 [64, 4] x 10000", tables.makearrcoldesc("C", 0j, shape=[64, 4], valuetype="complex"), "C",
             cube, args.runs, tmp)
        if args.remove_rows:
            removerows_peak(tmp, args.remove_rows)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
