"""TaQL grouping beside single-threaded DuckDB over the same data.

    PYTHONPATH=build/python python3 bench/group_duckdb_bench.py [ROWS ...] [--repeats R] [--groups G]

For each row count (default 10^6 and 10^7): an Int column K of G distinct values (1000)
and a Double column X (values near 5e9, as TIME in seconds), written as a table for us
and loaded into an in-memory DuckDB table (threads=1; the load is not timed). Prints the
best of R runs (default 5), the sides alternating, of
  select_run('SELECT K, GSUM(X), GMEAN(X), GCOUNT() FROM $1 GROUPBY K')
      vs  DuckDB  SELECT K, SUM(X), AVG(X), COUNT(*) FROM t GROUP BY K   (fetched as NumPy arrays)
and the ratio ours / DuckDB (target <= 2). Our side reads its columns from the table
in every run and writes its small result table; DuckDB's side has its data in memory.
DuckDB serves here only as a bench peer.

Before timing, our groups are checked against NumPy (keys and counts from np.unique)
and every group's sum and mean against math.fsum of its values: the sum must be the
correctly rounded sum itself, the mean within 2 units in the last place of fsum / count
(DuckDB's result, summed as it goes, is only held to ours within 1e-12).
"""
import math
import os
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import duckdb  # noqa: E402
import numpy as np  # noqa: E402

from tavorine import tables  # noqa: E402
from timing import best_each, sizes_and_repeats  # noqa: E402

STATEMENT = "SELECT K, GSUM(X), GMEAN(X), GCOUNT() FROM $1 GROUPBY K"


def ulps(got, want):
    """How many units in the last place of `want` lie between the two."""
    return abs(got - want) / math.ulp(want)


def check(result, k, x):
    """Our result against NumPy's groups and math.fsum of each group's values."""
    keys = result.getcol("K")
    sums, means, counts = result.getcol("col0"), result.getcol("col1"), result.getcol("col2")
    # Groups come in the order of their first rows.
    want_keys, first, want_counts = np.unique(k, return_index=True, return_counts=True)
    order = np.argsort(first)
    assert np.array_equal(keys, want_keys[order]) and np.array_equal(counts, want_counts[order])
    by_key = np.argsort(k, kind="stable")
    bounds = np.concatenate([[0], np.cumsum(want_counts)])
    worst_sum = worst_mean = 0.0
    for i, g in enumerate(order):
        values = x[by_key[bounds[g]:bounds[g + 1]]].tolist()
        exact = math.fsum(values)
        worst_sum = max(worst_sum, ulps(sums[i], exact))
        worst_mean = max(worst_mean, ulps(means[i], exact / len(values)))
    assert worst_sum == 0 and worst_mean <= 2, (worst_sum, worst_mean)
    return worst_sum, worst_mean


def main():
    args = sys.argv[1:]
    groups = 1000
    if "--groups" in args:
        at = args.index("--groups")
        groups = int(args[at + 1])
        del args[at:at + 2]
    counts, repeats = sizes_and_repeats(args, [10 ** 6, 10 ** 7])
    print(f"best of {repeats}")
    for rows in counts:
        rng = np.random.default_rng(5)
        k = rng.integers(0, groups, rows).astype(np.int32)
        x = 5e9 + rng.random(rows) * 1e5
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "group.tab")
            w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("K", 0, valuetype="int"),
                                                       tables.makescacoldesc("X", 0.0)]), nrow=rows)
            w.putcol("K", k)
            w.putcol("X", x)
            w.close()
            t = tables.table(path, readonly=True, lockoptions="nolock")
            db = duckdb.connect()
            db.execute("SET threads=1")
            db.register("source", {"K": k, "X": x})
            db.execute("CREATE TABLE t AS SELECT * FROM source")

            def theirs():
                return db.execute("SELECT K, SUM(X), AVG(X), COUNT(*) FROM t GROUP BY K").fetchnumpy()

            # Our result against NumPy and math.fsum, and DuckDB's against ours (as sets of
            # groups), before either is timed.
            ours_result = t.select_run(STATEMENT)
            worst_sum, worst_mean = check(ours_result, k, x)
            got = sorted(zip(*(ours_result.getcol(c).tolist() for c in ("K", "col0", "col1", "col2"))))
            want = theirs()
            expected = sorted(zip(*(want[c].tolist() for c in ("K", "sum(X)", "avg(X)", "count_star()"))))
            assert len(got) == len(expected) and np.allclose(got, expected, rtol=1e-12)
            del ours_result
            a, b = best_each([lambda: t.select_run(STATEMENT), theirs], repeats)
            print(f"{rows:>9} rows, {groups} keys  K, GSUM(X), GMEAN(X), GCOUNT() GROUPBY K: taql {a * 1e3:8.2f} ms  "
                  f"duckdb (1 thread) {b * 1e3:8.2f} ms  ratio {a / b:5.2f} (target <= 2)  "
                  f"[worst ulp against fsum: sum {worst_sum:.0f}, mean {worst_mean:.0f}]")
            t.close()
            db.close()


if __name__ == "__main__":
    main()
