"""TaQL grouping beside single-threaded DuckDB over the same data.

    PYTHONPATH=build/python python3 bench/group_duckdb_bench.py [ROWS ...] [--repeats R]

For each row count (default 10^6 and 10^7): an Int column K of 1000 distinct values
and a Double column X, written as a table for us and loaded into an in-memory DuckDB
table (threads=1; the load is not timed). Prints the best of R runs (default 5), the
sides alternating, of
  select_run('SELECT GSUM(X), GMEAN(X) FROM $1 GROUPBY K')
      vs  DuckDB  SELECT SUM(X), AVG(X) FROM t GROUP BY K   (fetched as NumPy arrays)
and the ratio ours / DuckDB (target <= 3). Our side reads its columns from the table
in every run and writes its small result table; DuckDB's side has its data in memory.
DuckDB serves here only as a bench peer.
"""
import os
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import duckdb  # noqa: E402
import numpy as np  # noqa: E402

from tavorine import tables  # noqa: E402
from timing import best_each, sizes_and_repeats  # noqa: E402

STATEMENT = "SELECT GSUM(X), GMEAN(X) FROM $1 GROUPBY K"


def main():
    counts, repeats = sizes_and_repeats(sys.argv[1:], [10 ** 6, 10 ** 7])
    print(f"best of {repeats}")
    for rows in counts:
        rng = np.random.default_rng(5)
        k = rng.integers(0, 1000, rows).astype(np.int32)
        x = rng.random(rows)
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
                return db.execute("SELECT SUM(X), AVG(X) FROM t GROUP BY K").fetchnumpy()

            # Both sides agree (as sets of groups) before they are timed.
            ours_result = t.select_run(STATEMENT)
            got = sorted(zip(ours_result.getcol("col0").tolist(), ours_result.getcol("col1").tolist()))
            want = theirs()
            expected = sorted(zip(want["sum(X)"].tolist(), want["avg(X)"].tolist()))
            assert len(got) == len(expected) and np.allclose(got, expected)
            del ours_result
            a, b = best_each([lambda: t.select_run(STATEMENT), theirs], repeats)
            print(f"{rows:>9} rows  GSUM(X), GMEAN(X) GROUPBY K: taql {a * 1e3:8.2f} ms  "
                  f"duckdb (1 thread) {b * 1e3:8.2f} ms  ratio {a / b:5.2f} (target <= 3)")
            t.close()
            db.close()


if __name__ == "__main__":
    main()
