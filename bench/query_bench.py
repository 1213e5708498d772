"""Queries answered as reference tables beside the same work done in NumPy on a column
read whole, reading included on both sides.

Writes a table of 10**6 rows (default) with a Double scalar column X of uniform random
values under a temporary directory, then prints the best of R runs of:
  - t.query('X > 0.5')           vs  np.nonzero(t.getcol('X') > 0.5)
  - t.sort('X')                  vs  np.argsort(t.getcol('X'), kind='stable')
  - getcol through a reference table of every other row
                                 vs  t.getcol('X')[::2 as an index array] (fancy indexing)
and the memory a reference table holds per selected row (growth of the process's
resident set while 10 reference tables of every row are alive, divided by their rows).
Run with the built module on the path:
PYTHONPATH=build/python python3 bench/query_bench.py [rows] [repeats]
"""
import gc
import os
import sys
import tempfile

# Nothing here uses BLAS; its idle worker threads would only spin on the measured core.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from tavorine import tables  # noqa: E402
from timing import best


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "query.tab")
        w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0)]), nrow=rows)
        w.putcol("X", np.random.default_rng(7).random(rows))
        w.close()
        del w
        t = tables.table(path, readonly=True, lockoptions="nolock")

        def ratio(label, ours, theirs):
            a, b = best(ours, repeats), best(theirs, repeats)
            print(f"{label:<44} {a * 1e3:9.2f} ms  numpy {b * 1e3:9.2f} ms  ratio {a / b:5.2f}")

        print(f"{rows} rows, best of {repeats}")
        ratio("t.query('X > 0.5')", lambda: t.query("X > 0.5"),
              lambda: np.nonzero(t.getcol("X") > 0.5))
        ratio("t.sort('X')", lambda: t.sort("X"),
              lambda: np.argsort(t.getcol("X"), kind="stable"))
        every_other = t.query("ROWID % 2 == 0")
        index = np.arange(0, rows, 2)
        ratio("getcol('X') of a reference of every other row", lambda: every_other.getcol("X"),
              lambda: t.getcol("X")[index])
        check = every_other.getcol("X")
        assert np.array_equal(check, t.getcol("X")[index])

        gc.collect()
        before = rss_bytes()
        held = [t.select_run("SELECT * FROM $1") for _ in range(10)]
        after = rss_bytes()
        per_row = (after - before) / (10 * rows)
        print(f"{'reference table memory per selected row':<44} {per_row:9.2f} bytes")
        del held


if __name__ == "__main__":
    main()
