"""Small TaQL statements through tables.taql, whose result is held in memory (its scratch
table under the system temporary directory is made only when something needs it), beside
the same work in NumPy and in DuckDB.

    PYTHONPATH=build/python python3 bench/taql_small_bench.py [--repeats R]

Writes tables of 10 and 20000 rows (Double X and Y, Int K) and prints the best of R runs
(default 20), the sides alternating, of
  taql('SELECT * FROM $1 WHERE X > 0.5 ORDERBY Y')
      vs  getcol of the three columns, mask, argsort (stable) and take in NumPy
      vs  DuckDB (threads=1, data in memory) SELECT * ... WHERE X > 0.5 ORDER BY Y, fetched
          as NumPy arrays
  taql('COUNT FROM $1 WHERE X > 0.5')  vs  np.count_nonzero(getcol('X') > 0.5), one call
      and the mean of a loop of calls (200000 / rows of them)
and both statements again with their results read (a small result's table is built at its
first use, so the lines above leave that out).
Targets: the 10-row SELECT at most 0.3 ms, the 20000-row SELECT at most 5x NumPy, COUNT at
most 1.5x NumPy. A result's scratch table goes to TMPDIR, whose file system (a RAM disk or
a disk with a busy journal) decided much of a small statement's cost while every result
had one: it is printed first (bench/taql_scratch_cost_bench.py shows that cost).
DuckDB serves only as a bench peer.
"""
import os
import subprocess
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import duckdb  # noqa: E402
import numpy as np  # noqa: E402

from tavorine import tables  # noqa: E402
from timing import best_each, sizes_and_repeats  # noqa: E402

SELECT = "SELECT * FROM $1 WHERE X > 0.5 ORDERBY Y"
COUNT = "COUNT FROM $1 WHERE X > 0.5"
LOOP_CALLS = 200000


def main():
    _, repeats = sizes_and_repeats(sys.argv[1:], [], 20)
    scratch = tempfile.gettempdir()
    fs = subprocess.run(["stat", "-f", "-c", "%T", scratch], capture_output=True, text=True).stdout.strip()
    print(f"best of {repeats}; scratch tables in {scratch} ({fs})")
    with tempfile.TemporaryDirectory() as tmp:
        for rows in (10, 20000):
            rng = np.random.default_rng(2)
            x, y, k = rng.random(rows), rng.random(rows), rng.integers(0, 100, rows).astype(np.int32)
            path = os.path.join(tmp, f"small{rows}.tab")
            w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("Y", 0.0),
                                                       tables.makescacoldesc("K", 0, valuetype="int")]), nrow=rows)
            for name, value in (("X", x), ("Y", y), ("K", k)):
                w.putcol(name, value)
            w.close()
            t = tables.table(path, readonly=True, lockoptions="nolock")
            db = duckdb.connect()
            db.execute("SET threads=1")
            db.register("source", {"X": x, "Y": y, "K": k})
            db.execute("CREATE TABLE t AS SELECT * FROM source")

            def numpy_select():
                xs, ys, ks = t.getcol("X"), t.getcol("Y"), t.getcol("K")
                keep = np.nonzero(xs > 0.5)[0]
                order = keep[np.argsort(ys[keep], kind="stable")]
                return xs[order], ys[order], ks[order]

            def duckdb_select():
                return db.execute("SELECT * FROM t WHERE X > 0.5 ORDER BY Y").fetchnumpy()

            ours = tables.taql(SELECT, [t])
            for name, column in zip("XYK", numpy_select()):
                assert np.array_equal(ours.getcol(name), column)
            assert tables.taql(COUNT, [t]).getcol("count")[0] == np.count_nonzero(x > 0.5)
            del ours
            a, b, c = best_each([lambda: tables.taql(SELECT, [t]), numpy_select, duckdb_select], repeats)
            target = "at most 0.3 ms" if rows == 10 else "ratio to NumPy at most 5"
            print(f"{rows:>6} rows  {SELECT}: taql {a * 1e3:7.3f} ms  numpy {b * 1e3:7.3f} ms (ratio {a / b:6.1f})  "
                  f"duckdb {c * 1e3:7.3f} ms (ratio {a / c:5.1f})  target {target}")
            a, b = best_each([lambda: tables.taql(COUNT, [t]), lambda: np.count_nonzero(t.getcol("X") > 0.5)], repeats)
            print(f"{rows:>6} rows  {COUNT}: taql {a * 1e3:7.3f} ms  numpy {b * 1e3:7.3f} ms (ratio {a / b:6.1f})  "
                  f"target ratio at most 1.5")
            # One call of a few microseconds is near the clock's grain: the mean of a loop
            # of calls, as a pipeline runs them, best of R loops.
            calls = max(1, LOOP_CALLS // rows)

            def taql_loop():
                for _ in range(calls):
                    tables.taql(COUNT, [t])

            def numpy_loop():
                for _ in range(calls):
                    np.count_nonzero(t.getcol("X") > 0.5)

            a, b = best_each([taql_loop, numpy_loop], max(3, repeats // 4))
            print(f"{rows:>6} rows  the same in loops of {calls} calls: taql {a / calls * 1e6:7.2f} us  "
                  f"numpy {b / calls * 1e6:7.2f} us (ratio {a / b:5.2f})")
            # A small result builds its table only when first used: the same work with the
            # result read, the count by getcell and the selection's columns by getcol.
            a, b = best_each([lambda: tables.taql(COUNT, [t]).getcell("count", 0),
                              lambda: int(np.count_nonzero(t.getcol("X") > 0.5))], repeats)
            print(f"{rows:>6} rows  the same, count read: taql {a * 1e3:7.3f} ms  numpy {b * 1e3:7.3f} ms "
                  f"(ratio {a / b:6.1f})")
            a, b = best_each([lambda: [tables.taql(SELECT, [t]).getcol(c) for c in "XYK"], numpy_select], repeats)
            print(f"{rows:>6} rows  the SELECT with its columns read: taql {a * 1e3:7.3f} ms  numpy {b * 1e3:7.3f} ms "
                  f"(ratio {a / b:6.1f})")
            t.close()
            db.close()


if __name__ == "__main__":
    main()
