#!/usr/bin/env python3
"""In-place flush throughput, measured side by side in one run.

Needs a build tree (./run-tests makes one in ./build; or set $TAVORINE_BUILD_DIR), not
the installed module: the writes go through the engine's C++ API, in a program built
against that tree's library, so that the figures are the flush alone, without the
Python conversions in front of it; an installed module has no library to link.

1. putcol + flush of a Double column of ROWS rows (default 10**7) rewritten in place,
   against numpy's ndarray.tofile of the same bytes.
2. Appending APPEND rows (default 10**5) to tables of ROWS / 10 and ROWS rows: growth
   in place should cost the same for both. Each append starts from a fresh copy of its
   table; the two sizes take turns REPEATS times (default 5) and the medians are
   compared, so that a busy machine disturbs both sides alike.

Usage: flush_inplace_bench.py [ROWS [APPEND [REPEATS]]]

Builds bench/flush_inplace.cpp against the library in ./build (or $TAVORINE_BUILD_DIR)
when it is missing or older than its source. The writes go through the engine's C++ API.
Prints ratios; asserts nothing.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import native

def run(program, *args):
    out = subprocess.run([program, *map(str, args)], check=True, capture_output=True, text=True)
    return native.fields(out.stdout)


def appends(program, tables, append, repeats):
    """Medians of the append timings per table: {table: (seconds, flush)}."""
    times = {t: [] for t in tables}
    for i in range(repeats):
        for table in tables if i % 2 == 0 else reversed(tables):
            copy = table + ".copy"
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(table, copy)
            got = run(program, "append", copy, append)
            if got["rewrites"]:
                raise SystemExit(f"append to {table} rewrote the table instead of growing it")
            times[table].append((got["seconds"], got["flush"]))
            shutil.rmtree(copy, ignore_errors=True)
    return {t: tuple(statistics.median(x[k] for x in v) for k in (0, 1)) for t, v in times.items()}


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10**7
    append = int(sys.argv[2]) if len(sys.argv) > 2 else 10**5
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    program = native.program("flush_inplace")
    scratch = tempfile.mkdtemp(prefix="tavorine-flush-inplace-bench-")
    try:
        big = os.path.join(scratch, "big")
        run(program, "make", big, rows)
        put = run(program, "putcol", big)
        patch = run(program, "patch", big)
        data = np.arange(rows, dtype=np.float64) * 0.5
        path = os.path.join(scratch, "tofile.bin")
        tofile = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            data.tofile(path)
            tofile = min(tofile, time.perf_counter() - start)
        os.remove(path)
        mb = data.nbytes / 1e6
        print(f"in-place putcol+flush of {rows} Double cells: {put['seconds']:.3f} s "
              f"({mb / put['seconds']:.0f} MB/s; flush alone {put['flush']:.3f} s, "
              f"full rewrites {int(put['rewrites'])})")
        print(f"ndarray.tofile of the same {mb:.0f} MB: {tofile:.3f} s ({mb / tofile:.0f} MB/s)")
        print(f"ratio (in place / tofile throughput): {tofile / put['seconds']:.2f} "
              f"(flush alone: {tofile / put['flush']:.2f})")
        print(f"storage patch alone (cells to buckets, no writable-table buffers): {patch['seconds']:.3f} s, "
              f"ratio {tofile / patch['seconds']:.2f}")

        small = os.path.join(scratch, "small")
        run(program, "make", small, rows // 10)
        medians = appends(program, [small, big], append, repeats)
        (s_total, s_flush), (b_total, b_flush) = medians[small], medians[big]
        print(f"append {append} rows (medians of {repeats}, no full rewrite): "
              f"to {rows // 10} rows {s_total:.4f} s (flush {s_flush:.4f} s); "
              f"to {rows} rows {b_total:.4f} s (flush {b_flush:.4f} s)")
        print(f"ratio (large / small table): {b_total / s_total:.2f} (flush alone: {b_flush / s_flush:.2f})")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
