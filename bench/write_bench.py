"""Column writes from Python against writing the same bytes with ndarray.tofile.

Prints, per case, the best of a few runs of putcol + flush and of tofile, and their
ratio (tofile time / putcol time: 1.0 means as fast as a plain file write), and the
bound a write that must copy the array first can reach: tofile time / (copy + tofile).
The memory of a full rewrite is measured by bench/rewrite_mem.py.

    python bench/write_bench.py [--rows 10000000] [--runs 3]
"""
import argparse
import os
import shutil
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
    copy_s = best(lambda: (value.copy(), value.tofile(raw)), runs)
    t.close()
    print(f"{name:32s} putcol+flush {put_s:8.3f} s   tofile {tofile_s:8.3f} s   ratio {tofile_s / put_s:5.2f}"
          f"   (copy+tofile bound {tofile_s / copy_s:4.2f})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="tavorine-write-bench-")
    try:
        case("float64 scalar x %d" % args.rows, tables.makescacoldesc("D", 0.0), "D",
             np.random.default_rng(1).random(args.rows), args.runs, tmp)
        cube = (np.random.default_rng(2).random((10_000, 64, 4)) + 1j).astype(np.complex64)
        case("complex64 [64, 4] x 10000", tables.makearrcoldesc("C", 0j, shape=[64, 4], valuetype="complex"), "C",
             cube, args.runs, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
