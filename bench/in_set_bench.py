"""IN with a set of values against np.isin, reading included on both sides.

    PYTHONPATH=build/python python3 bench/in_set_bench.py [ROWS ...] [--repeats R]

For each row count (default 10^6) writes a table shaped like a MeasurementSet's main
table (TIME Double and ANTENNA1 Int in one StandardStMan) and prints the best of R runs
(default 5), the sides alternating, of
  t.query('ANTENNA1 IN [v1, ..., vk]').rownumbers()  vs  np.nonzero(np.isin(getcol ANTENNA1, v))
  t.query('TIME IN [...]').rownumbers()               vs  the same on a Double column
for sets of 100 and 10^4 values, and the ratio ours / NumPy (target <= 2).
"""
import os
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from tavorine import tables  # noqa: E402
from timing import best_each, sizes_and_repeats  # noqa: E402


def main():
    counts, repeats = sizes_and_repeats(sys.argv[1:], [10 ** 6])
    print(f"best of {repeats}")
    for rows in counts:
        rng = np.random.default_rng(1)
        antenna = rng.integers(0, 10 ** 6, rows).astype(np.int32)
        time = rng.integers(0, 10 ** 6, rows) * 0.5
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "ms.tab")
            desc = tables.maketabdesc([tables.makescacoldesc("TIME", 0.0), tables.makescacoldesc("ANTENNA1", 0)])
            w = tables.table(path, desc, nrow=rows)
            w.putcol("TIME", time)
            w.putcol("ANTENNA1", antenna)
            w.close()
            t = tables.table(path, readonly=True, lockoptions="nolock")
            for k in (100, 10 ** 4):
                ints = rng.choice(10 ** 6, k, replace=False)
                halves = ints * 0.5
                int_set = "[" + ", ".join(map(str, ints.tolist())) + "]"
                float_set = "[" + ", ".join(repr(x) for x in halves.tolist()) + "]"
                cases = [
                    (f"ANTENNA1 IN [{k} integers]", lambda s=int_set: t.query(f"ANTENNA1 IN {s}").rownumbers(),
                     lambda v=ints: np.nonzero(np.isin(t.getcol("ANTENNA1"), v))[0]),
                    (f"TIME IN [{k} doubles]", lambda s=float_set: t.query(f"TIME IN {s}").rownumbers(),
                     lambda v=halves: np.nonzero(np.isin(t.getcol("TIME"), v))[0]),
                ]
                for label, ours, theirs in cases:
                    assert np.array_equal(ours(), theirs())
                    a, b = best_each([ours, theirs], repeats)
                    print(f"{rows:>9} rows  {label:<28} {a * 1e3:8.2f} ms  np.isin {b * 1e3:8.2f} ms  ratio {a / b:5.2f}")
            del t


if __name__ == "__main__":
    main()
