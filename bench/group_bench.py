"""TaQL grouping and medians beside the same work in NumPy, reading included on both sides.

    PYTHONPATH=build/python python3 bench/group_bench.py [ROWS [MEDIAN_VALUES [REPEATS]]]

Defaults: 10^6 rows with an Int column K of about 1000 distinct values and a Double
column X, for
  SELECT GSUM(X), GMEAN(X) FROM $1 GROUPBY K
      vs  k, x = getcol; keys, inverse = np.unique(k, return_inverse=True);
          np.bincount(inverse, x) and that divided by np.bincount(inverse)
and 10^7 values, for
  SELECT median(X) FROM $1     (X one [10^7] Double cell)   vs  np.median(getcol('X')[0])
  SELECT gmedian(V) FROM $1    (V 10^7 Double rows)         vs  np.median(getcol('V'))
The TaQL side reads its columns from the table in each run (the statement's column
cache lives as long as the statement) and writes its small result table, as NumPy's side
reads with getcol. Rounds alternate between the sides so that a change of load meets
both; each figure is the best of all runs.
"""
import os
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from tavorine import tables  # noqa: E402
from timing import best


def write(path, columns, nrow):
    desc = []
    for name, value in columns.items():
        kind = "int" if value.dtype.kind == "i" else "double"
        if value.ndim == 1:
            desc.append(tables.makescacoldesc(name, 0, valuetype=kind))
        else:
            desc.append(tables.makearrcoldesc(name, 0, shape=list(value.shape[1:]), valuetype=kind))
    w = tables.table(path, tables.maketabdesc(desc), nrow=nrow)
    for name, value in columns.items():
        w.putcol(name, value)
    w.close()
    return tables.table(path, readonly=True, lockoptions="nolock")


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
    values = int(sys.argv[2]) if len(sys.argv) > 2 else 10**7
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    rng = np.random.default_rng(5)
    with tempfile.TemporaryDirectory() as tmp:
        g = write(os.path.join(tmp, "group.tab"),
                  {"K": rng.integers(0, 1000, rows).astype(np.int32), "X": rng.random(rows)}, rows)
        a = write(os.path.join(tmp, "cell.tab"), {"X": rng.normal(size=(1, values))}, 1)
        v = write(os.path.join(tmp, "rows.tab"), {"V": rng.normal(size=values)}, values)

        def numpy_group():
            k, x = g.getcol("K"), g.getcol("X")
            _, inverse = np.unique(k, return_inverse=True)
            sums = np.bincount(inverse, x)
            return sums, sums / np.bincount(inverse)

        # The two sides agree before they are timed.
        res = g.select_run("SELECT K, GSUM(X), GMEAN(X) FROM $1 GROUPBY K ORDERBY K")
        sums, means = numpy_group()
        assert np.allclose(res.getcol("col0"), sums) and np.allclose(res.getcol("col1"), means)
        assert a.select_run("SELECT median(X) FROM $1").getcol("col0")[0] == np.median(a.getcol("X")[0])
        assert v.select_run("SELECT gmedian(V) FROM $1").getcol("col0")[0] == np.median(v.getcol("V"))

        cases = [
            ("GSUM(X), GMEAN(X) GROUPBY K", f"{rows} rows", 3,
             lambda: g.select_run("SELECT GSUM(X), GMEAN(X) FROM $1 GROUPBY K"), numpy_group),
            ("median(X) of one cell", f"{values} values", 2,
             lambda: a.select_run("SELECT median(X) FROM $1"), lambda: np.median(a.getcol("X")[0])),
            ("gmedian(V) over rows", f"{values} rows", 2,
             lambda: v.select_run("SELECT gmedian(V) FROM $1"), lambda: np.median(v.getcol("V"))),
        ]
        ours = [float("inf")] * len(cases)
        theirs = [float("inf")] * len(cases)
        for _ in range(3):
            for i, (_, _, _, taql, numpy) in enumerate(cases):
                ours[i] = min(ours[i], best(taql, repeats))
                theirs[i] = min(theirs[i], best(numpy, repeats))
        print(f"best of 3 rounds of {repeats}")
        for (label, size, target, _, _), o, t in zip(cases, ours, theirs):
            print(f"{label:<30} {size:>16}: taql {o * 1e3:8.1f} ms  numpy {t * 1e3:8.1f} ms  "
                  f"ratio {o / t:5.2f} (target <= {target})")
        for t in (g, a, v):
            t.close()


if __name__ == "__main__":
    main()
