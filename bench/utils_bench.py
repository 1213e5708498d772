"""ASCII import/export and table copy against their plain counterparts, in one run.

Prints, best of --runs each:
  tablefromascii of --rows rows x 4 columns (D D I R) against numpy.loadtxt of the same
  file, and toascii of that table against numpy.savetxt of the same data;
  tablecopy (shallow) of a table of --mb MiB against `cp -r` of its directory.
Each line gives both times and their ratio (ours / theirs: below 1.0 is faster).

    python bench/utils_bench.py [--rows 100000] [--mb 1024] [--runs 3]
"""
import argparse
import os
import shutil
import subprocess
import tempfile

import numpy as np

from tavorine import tables
from timing import best


def line(name, ours, theirs, other):
    print(f"{name:<16} tavorine {ours * 1e3:9.1f} ms   {other:<14} {theirs * 1e3:9.1f} ms   "
          f"ratio {ours / theirs:5.2f}")


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--mb", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    a = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="tavorine-utils-bench-")
    try:
        rng = np.random.default_rng(1)
        data = np.column_stack([rng.normal(size=a.rows), rng.uniform(size=a.rows) * 1e6,
                                rng.integers(-10**6, 10**6, a.rows), rng.normal(size=a.rows)])
        text = os.path.join(tmp, "in.txt")
        with open(text, "w") as f:
            f.write("A B C D\nD D I R\n")
            np.savetxt(f, data, fmt=["%.17g", "%.17g", "%d", "%.9g"])
        dst = os.path.join(tmp, "ascii")
        ours = best(lambda: tables.tablefromascii(dst, text), a.runs, lambda: remove(dst))
        theirs = best(lambda: np.loadtxt(text, skiprows=2), a.runs)
        line("tablefromascii", ours, theirs, "numpy.loadtxt")

        t = tables.table(dst, readonly=True)
        out = os.path.join(tmp, "out.txt")
        ours = best(lambda: t.toascii(out), a.runs)
        theirs = best(lambda: np.savetxt(out, data, fmt=["%.17g", "%.17g", "%d", "%.9g"]), a.runs)
        line("toascii", ours, theirs, "numpy.savetxt")
        t.close()

        nrow = a.mb * 1024 * 1024 // (64 * 8)
        big = os.path.join(tmp, "big")
        desc = tables.maketabdesc([tables.makearrcoldesc("DATA", 0.0, shape=[64],
                                                         datamanagertype="TiledShapeStMan")])
        t = tables.table(big, desc, nrow=nrow)
        t.putcol("DATA", np.ones((nrow, 64)))
        t.close()
        copy = os.path.join(tmp, "copy")

        def fresh():
            # Both sides start with the source written back and no copy pending.
            remove(copy)
            os.sync()

        ours = best(lambda: tables.tablecopy(big, copy), a.runs, fresh)
        theirs = best(lambda: subprocess.run(["cp", "-r", big, copy], check=True), a.runs, fresh)
        line(f"tablecopy {a.mb}M", ours, theirs, "cp -r")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
