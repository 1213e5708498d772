"""Cost of the range checks on putcol when NumPy values are narrowed to the column's type.

Prints, for a Float column and an Int column, the time of putcol with values already of
the column's type (no cast, no check), of NumPy's astype alone, and of putcol with
float64 values (astype plus the check that refuses values the column would turn into
other numbers). Run: taskset -c 4,5 python bench/put_narrowing_bench.py [million elements]
"""
import sys
import tempfile
import time

import numpy as np

from tavorine import tables


def best(f, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    n = int(float(sys.argv[1]) * 1e6) if len(sys.argv) > 1 else 4_000_000
    rows = n // 100
    with tempfile.TemporaryDirectory() as d:
        desc = tables.maketabdesc([tables.makearrcoldesc("F", 0.0, shape=[100], valuetype="float"),
                                   tables.makearrcoldesc("I", 0, shape=[100], valuetype="int")])
        t = tables.table(f"{d}/t", desc, nrow=rows)
        x = np.random.default_rng(1).normal(size=(rows, 100)) * 1000
        print(f"{rows} rows x 100 elements, best of 5 (s)")
        print(f"{'column':8} {'same type':>10} {'astype':>10} {'float64':>10} {'check':>10}")
        for column, dtype in (("F", np.float32), ("I", np.int32)):
            same = x.astype(dtype)
            t_same = best(lambda: t.putcol(column, same))
            t_cast = best(lambda: x.astype(dtype))
            t_wide = best(lambda: t.putcol(column, x))
            print(f"{column:8} {t_same:10.4f} {t_cast:10.4f} {t_wide:10.4f} {t_wide - t_same - t_cast:10.4f}")
        t.close()


if __name__ == "__main__":
    main()
