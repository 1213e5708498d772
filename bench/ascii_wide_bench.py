"""tablefromascii of wide files: time against the number of columns, next to the same
table made through table() and one putcol per column, in one run.

Prints, best of --runs each, for every width: both times, their ratio (ours / peer),
and the time per column, which stays flat when the import is linear in the columns.

    python bench/ascii_wide_bench.py [--widths 1000,2000,4000,8000] [--rows 3] [--runs 3]
"""
import argparse
import os
import shutil
import tempfile

import numpy as np

from tavorine import tables
from timing import best


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--widths", default="1000,2000,4000,8000")
    parser.add_argument("--rows", type=int, default=3)
    parser.add_argument("--runs", type=int, default=3)
    a = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="tavorine-ascii-wide-")
    try:
        for width in (int(w) for w in a.widths.split(",")):
            names = [f"C{i}" for i in range(width)]
            values = np.arange(a.rows)[:, None] + 0.5 * np.arange(width)[None, :]
            text = os.path.join(tmp, "in.txt")
            with open(text, "w") as f:
                f.write(" ".join(names) + "\n" + " ".join("D" * width) + "\n")
                np.savetxt(f, values, fmt="%.17g")
            ours_dir = os.path.join(tmp, "ascii")
            ours = best(lambda: tables.tablefromascii(ours_dir, text), a.runs, lambda: remove(ours_dir))
            desc = tables.maketabdesc([tables.makescacoldesc(n, 0.0) for n in names])
            peer_dir = os.path.join(tmp, "peer")

            def through_table():
                t = tables.table(peer_dir, desc, nrow=a.rows)
                for k, name in enumerate(names):
                    t.putcol(name, values[:, k])
                t.flush()

            peer = best(through_table, a.runs, lambda: remove(peer_dir))
            print(f"{width:6d} columns  tablefromascii {ours:7.3f} s   table()+putcol {peer:7.3f} s   "
                  f"ratio {ours / peer:5.2f}   {ours / width * 1e6:6.1f} us/column")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
