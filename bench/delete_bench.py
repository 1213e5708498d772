"""DELETE and removerows over a table of every column kind, beside NumPy doing the same
work on arrays in memory.

    PYTHONPATH=build/python python3 bench/delete_bench.py [ROWS ...] [--repeats R] [--dir D]

For each row count (default 10^6 and 10^7): a table of a Double column D, an Int column
I, a String column S of texts of 10 to 14 characters and a Bool [4] column B with the
default options (one record per cell in the StandardStMan array file). Prints the best
of R runs (default 3) of
  taql('DELETE FROM $1 WHERE D < 0.1')         (the statement writes the table)
  removerows(rows where D < 0.1) + close()
beside NumPy: keep = ~(d < 0.1), then d[keep], i[keep], s[keep] (fixed-width bytes),
b[keep] each written with tofile; and the ratio ours / NumPy (target <= 2). Each run of
ours starts from a fresh copy of the table (the copy is not timed) and the result is
checked against NumPy's before the timing. The table and the files written live under
D (a new temporary directory in the system's by default): on a file system mounted with
`discard`, freeing the blocks of the replaced files at the end of a rewrite costs more
than the rewrite, which /dev/shm leaves out.
"""
import os
import shutil
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from tavorine import tables  # noqa: E402
from timing import directory_from, sizes_and_repeats  # noqa: E402

CUT = 0.1


def make(path, rows, rng):
    d = rng.random(rows)
    i = rng.integers(-2**31, 2**31, rows).astype(np.int32)
    lengths = rng.integers(10, 15, rows)
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz0123456789", dtype=np.uint8)
    pool = letters[rng.integers(0, len(letters), (rows, 14))]
    s = np.array([bytes(row[:n]) for row, n in zip(pool, lengths)], dtype="S14")
    b = rng.random((rows, 4)) < 0.5
    desc = tables.maketabdesc([tables.makescacoldesc("D", 0.0), tables.makescacoldesc("I", 0, valuetype="int"),
                               tables.makescacoldesc("S", ""), tables.makearrcoldesc("B", False, shape=[4])])
    t = tables.table(path, desc, nrow=rows)
    t.putcol("D", d)
    t.putcol("I", i)
    t.putcol("S", [x.decode() for x in s])
    t.putcol("B", b)
    t.close()
    return d, i, s, b


def main():
    args = sys.argv[1:]
    where = directory_from(args)
    counts, repeats = sizes_and_repeats(args, [10 ** 6, 10 ** 7], default_repeats=3)
    print(f"best of {repeats}; load {os.getloadavg()[0]:.1f}")
    for rows in counts:
        with tempfile.TemporaryDirectory(dir=where) as tmp:
            master = os.path.join(tmp, "master.tab")
            d, i, s, b = make(master, rows, np.random.default_rng(11))
            copy = os.path.join(tmp, "copy.tab")
            plain = os.path.join(tmp, "plain")

            def fresh():
                shutil.rmtree(copy, ignore_errors=True)
                shutil.copytree(master, copy)

            def numpy_side():
                keep = ~(d < CUT)
                for k, column in enumerate((d, i, s, b)):
                    column[keep].tofile(f"{plain}{k}")

            def delete():
                t = tables.table(copy)
                tables.taql(f"DELETE FROM $1 WHERE D < {CUT}", [t])
                t.close()

            def remove():
                t = tables.table(copy)
                t.removerows(np.nonzero(t.getcol("D") < CUT)[0])
                t.close()

            keep = ~(d < CUT)
            for road in (delete, remove):
                fresh()
                road()
                r = tables.table(copy, readonly=True, lockoptions="nolock")
                assert np.array_equal(r.getcol("D"), d[keep]) and np.array_equal(r.getcol("I"), i[keep])
                assert r.getcol("S") == [x.decode() for x in s[keep]]
                assert np.array_equal(r.getcol("B"), b[keep])
                r.close()

            times = {"numpy": float("inf"), "delete": float("inf"), "remove": float("inf")}
            for _ in range(repeats):
                for name, fn in (("delete", delete), ("numpy", numpy_side), ("remove", remove)):
                    if name != "numpy":
                        fresh()
                    start = time.perf_counter()
                    fn()
                    times[name] = min(times[name], time.perf_counter() - start)
            theirs = times["numpy"]
            for name, label in (("delete", "DELETE WHERE D < 0.1"), ("remove", "removerows + close")):
                print(f"{rows:>9} rows  {label:<22} {times[name] * 1e3:8.1f} ms  NumPy mask + tofile "
                      f"{theirs * 1e3:8.1f} ms  ratio {times[name] / theirs:5.2f} (target <= 2)")


if __name__ == "__main__":
    main()
