"""The table statements against the Python calls that do the same, side by side in one run.

    python3 bench/taql_ddl_bench.py [ROWS [REPEATS]]

Defaults: 10^6 rows. Prints, each as "taql_s=<best> python_s=<best> ratio=<taql/python>":
  count   COUNT FROM $1 WHERE X > 0.5   against  (t.getcol("X") > 0.5).sum()
  alter   ALTER TABLE $1 ADD COLUMN C DOUBLE   against  addcols + flush
  create  CREATE TABLE ... [D DOUBLE [NDIM=1, SHAPE=[16]]] LIMIT ROWS   against  the
          factory with the same description and nrow
  into    SELECT X, Y INTO path FROM $1   against  the same SELECT as a scratch result
"""
import os
import shutil
import sys
import tempfile

import numpy as np

from tavorine import tables
from timing import best


def report(name, taql_s, python_s):
    print(f"{name:7s} taql_s={taql_s:.4f} python_s={python_s:.4f} ratio={taql_s / python_s:.2f}", flush=True)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10 ** 6
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    work = tempfile.mkdtemp(prefix="tavorine-ddl-bench-")
    try:
        rng = np.random.default_rng(1)
        src = os.path.join(work, "src")
        t = tables.table(src, tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("Y", 0.0),
                                                  tables.makescacoldesc("I", 1)]), nrow=rows)
        t.putcol("X", rng.uniform(0, 1, rows))
        t.putcol("Y", rng.uniform(0, 5, rows))
        t.putcol("I", np.arange(rows, dtype=np.int32))
        t.flush()
        ro = tables.table(src, readonly=True)
        assert tables.taql("COUNT FROM $1 WHERE X > 0.5", [ro]).getcell("count", 0) == (ro.getcol("X") > 0.5).sum()
        report("count", best(lambda: tables.taql("COUNT FROM $1 WHERE X > 0.5", [ro]), repeats),
               best(lambda: (ro.getcol("X") > 0.5).sum(), repeats))
        ro.close()

        def fresh(path):
            def copy():
                if os.path.exists(path):
                    shutil.rmtree(path)
                shutil.copytree(src, path)
            return copy

        altered, added = os.path.join(work, "alter"), os.path.join(work, "addcols")

        def by_python():
            w = tables.table(added)
            w.addcols(tables.makescacoldesc("C", 0.0))
            w.flush()
            w.close()

        report("alter", best(lambda: tables.taql(f"ALTER TABLE '{altered}' ADD COLUMN C DOUBLE"), repeats,
                             fresh(altered)),
               best(by_python, repeats, fresh(added)))

        made, factory = os.path.join(work, "create"), os.path.join(work, "factory")
        desc = tables.maketabdesc([tables.makearrcoldesc("D", 0.0, ndim=1, shape=[16])])
        report("create", best(lambda: tables.taql(f"CREATE TABLE '{made}' [D DOUBLE [NDIM=1, SHAPE=[16]]] LIMIT {rows}"),
                              repeats),
               best(lambda: tables.table(factory, desc, nrow=rows).close(), repeats))

        into = os.path.join(work, "into")
        report("into", best(lambda: tables.taql(f"SELECT X, Y INTO '{into}' FROM $1", [t]), repeats),
               best(lambda: tables.taql("SELECT X, Y FROM $1", [t]), repeats))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
