"""A plain selection through taql() answered as rows of its table beside the same
selection copied into a scratch table (what taql() made of it before), in one run.

Writes a table of 10**6 rows (default) with Double columns X and Y and an Int column
ANTENNA under a temporary directory, then prints the best of R runs of
  tables.taql('SELECT * FROM $1 WHERE ANTENNA == 1', [t])            (rows of t)
  the same result written into a scratch table (materialise_result)  (a copy)
and the same for a selection of two stored columns by name, which stays a copy.
Run with the built module on the path:
PYTHONPATH=build/python python3 bench/taql_selection_bench.py [rows] [repeats]
"""
import os
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from tavorine import tables  # noqa: E402
from timing import best_each  # noqa: E402


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as scratch:
        desc = tables.maketabdesc([tables.makescacoldesc("ANTENNA", 0), tables.makescacoldesc("X", 0.0),
                                   tables.makescacoldesc("Y", 0.0)])
        t = tables.table(os.path.join(scratch, "t"), desc, nrow=rows)
        t.putcol("ANTENNA", rng.integers(0, 8, rows).astype(np.int32))
        t.putcol("X", rng.uniform(0, 1, rows))
        t.putcol("Y", rng.uniform(0, 1, rows))
        t.flush()
        every = "SELECT * FROM $1 WHERE ANTENNA == 1"
        named = "SELECT X, ANTENNA FROM $1 WHERE ANTENNA == 1"
        reference, copied = best_each([lambda: tables.taql(every, [t]),
                                       lambda: tables.taql(every, [t]).materialise_result()], repeats)
        named_copy, = best_each([lambda: tables.taql(named, [t])], repeats)
        selected = tables.taql(every, [t]).nrows()
        print(f"{rows} rows, {selected} selected, best of {repeats}")
        print(f"SELECT * as rows of the table      {reference * 1e3:9.2f} ms")
        print(f"SELECT * copied into a scratch table {copied * 1e3:7.2f} ms  ({copied / reference:.1f}x)")
        print(f"SELECT X, ANTENNA (read-only copy)  {named_copy * 1e3:8.2f} ms")
        t.close()


if __name__ == "__main__":
    main()
