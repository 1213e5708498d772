"""Reading a column through a permuted selection beside NumPy's take over the same column.

    PYTHONPATH=build/python python3 bench/permuted_read_bench.py [ROWS ...] [--repeats R]

For each row count (default 10^7): a table of a StandardStMan Double column X of random
values and a tiled Float [4] column A. `r = t.sort('X')` puts the rows out of storage
order. Prints the best of R runs (default 5), the sides alternating, of
  r.getcol('X')                       vs  t.getcol('X') then x[perm]
  r.getcol('A')                       vs  t.getcol('A') then a[perm]
with the ratio ours / NumPy (target <= 1.5), after checking that both give the same
values. Then, each in a fresh interpreter, the peak resident size that r.getcol('X')
adds beside the result's size (target: the result plus one column).
"""
import os
import subprocess
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from tavorine import tables  # noqa: E402
from timing import PEAK, best_each, sizes_and_repeats  # noqa: E402

MEASURE = PEAK + r"""
import sys
import numpy as np
from tavorine import tables

t = tables.table(sys.argv[1], readonly=True, lockoptions="nolock")
r = t.sort("X")
np.asarray(r.getcol("X", 0, 1000))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = peak()
x = r.getcol(sys.argv[2])
print(peak() - before, x.nbytes)
"""


def main():
    counts, repeats = sizes_and_repeats(sys.argv[1:], [10 ** 7])
    print(f"best of {repeats}; load {os.getloadavg()[0]:.1f}")
    for rows in counts:
        rng = np.random.default_rng(7)
        x = rng.random(rows)
        a = rng.random((rows, 4), dtype=np.float32)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "perm.tab")
            desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0),
                                       tables.makearrcoldesc("A", 0.0, shape=[4], valuetype="float")])
            dminfo = {"*1": {"TYPE": "TiledColumnStMan", "NAME": "tiled", "COLUMNS": ["A"],
                             "SPEC": {"DEFAULTTILESHAPE": [4, 8192]}}}
            w = tables.table(path, desc, nrow=rows, dminfo=dminfo)
            w.putcol("X", x)
            w.putcol("A", a)
            w.close()
            t = tables.table(path, readonly=True, lockoptions="nolock")
            r = t.sort("X")
            perm = np.argsort(x, kind="stable")
            for name, want in (("X", x), ("A", a)):
                assert np.array_equal(r.getcol(name), want[perm])

                def ours(name=name):
                    return r.getcol(name)

                def numpy_side(name=name):
                    return t.getcol(name)[perm]

                ta, tb = best_each([ours, numpy_side], repeats)
                print(f"{rows:>9} rows  sort(X).getcol({name!r}) {ta * 1e3:8.1f} ms  "
                      f"getcol + take {tb * 1e3:8.1f} ms  ratio {ta / tb:5.2f} (target <= 1.5)")
            r.close()
            t.close()
            for name in ("X", "A"):
                out = subprocess.run([sys.executable, "-c", MEASURE, path, name], check=True,
                                     capture_output=True, text=True).stdout.split()
                added, result = int(out[0]), int(out[1])
                print(f"{rows:>9} rows  peak added by getcol({name!r}) {added / 2**20:7.1f} MiB  "
                      f"result {result / 2**20:7.1f} MiB  ratio {added / result:4.2f} (target <= 2)")


if __name__ == "__main__":
    main()
