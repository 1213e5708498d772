"""WHERE over a table with several columns, and the row numbers of the selection,
beside the same work in NumPy, reading included on both sides.

    PYTHONPATH=build/python python3 bench/where_bench.py [ROWS ...] [--repeats R]

For each row count (default 10^6 and 10^7) writes two tables under a temporary
directory: one with a single Double column X, one shaped like a MeasurementSet's main
table (X, Y, TIME Double and ANTENNA1 Int, all in one StandardStMan, so that each
bucket holds a few dozen rows of every column). Prints the best of R runs (default 5),
the sides alternating, of
  t.query('X > 0.5 AND Y < 3')                 vs  np.nonzero((getcol X > 0.5) & (getcol Y < 3))
  t.query('X > 0.5 AND Y < 3').rownumbers()    vs  the same
  t.query('X > 0.5').rownumbers()  (one column) vs  np.nonzero(getcol X > 0.5)
and the ratio ours / NumPy (target <= 1.2 with the row numbers).
"""
import os
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from tavorine import tables  # noqa: E402
from timing import best_each, sizes_and_repeats  # noqa: E402


def write(path, columns, rows):
    desc = [tables.makescacoldesc(name, 0 if value.dtype.kind == "i" else 0.0) for name, value in columns.items()]
    w = tables.table(path, tables.maketabdesc(desc), nrow=rows)
    for name, value in columns.items():
        w.putcol(name, value)
    w.close()


def main():
    counts, repeats = sizes_and_repeats(sys.argv[1:], [10 ** 6, 10 ** 7])
    print(f"best of {repeats}")
    for rows in counts:
        rng = np.random.default_rng(1)
        x, y = rng.random(rows), rng.uniform(0, 5, rows)
        with tempfile.TemporaryDirectory() as tmp:
            write(os.path.join(tmp, "one.tab"), {"X": x}, rows)
            write(os.path.join(tmp, "ms.tab"), {"X": x, "Y": y, "TIME": rng.random(rows),
                                                "ANTENNA1": rng.integers(0, 10, rows).astype(np.int32)}, rows)
            one = tables.table(os.path.join(tmp, "one.tab"), readonly=True, lockoptions="nolock")
            ms = tables.table(os.path.join(tmp, "ms.tab"), readonly=True, lockoptions="nolock")
            cases = [
                ("query('X > 0.5 AND Y < 3')", lambda: ms.query("X > 0.5 AND Y < 3"),
                 lambda: np.nonzero((ms.getcol("X") > 0.5) & (ms.getcol("Y") < 3))[0]),
                ("query('X > 0.5 AND Y < 3').rownumbers()", lambda: ms.query("X > 0.5 AND Y < 3").rownumbers(),
                 lambda: np.nonzero((ms.getcol("X") > 0.5) & (ms.getcol("Y") < 3))[0]),
                ("one column: query('X > 0.5').rownumbers()", lambda: one.query("X > 0.5").rownumbers(),
                 lambda: np.nonzero(one.getcol("X") > 0.5)[0]),
            ]
            assert np.array_equal(cases[1][1](), cases[1][2]())
            assert np.array_equal(cases[2][1](), cases[2][2]())
            for label, ours, theirs in cases:
                a, b = best_each([ours, theirs], repeats)
                print(f"{rows:>9} rows  {label:<44} {a * 1e3:8.2f} ms  numpy {b * 1e3:8.2f} ms  ratio {a / b:5.2f}")
            del one, ms


if __name__ == "__main__":
    main()
