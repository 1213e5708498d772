"""What the scratch directory of a small taql() result costs: a result held in memory
beside one whose directory is made (its name() asked, as anything that needs the
directory does), in the system temporary directory and on a RAM disk (/dev/shm), in one
run.

    PYTHONPATH=build/python python3 bench/taql_scratch_cost_bench.py [--repeats R]

For 'COUNT FROM $1 WHERE X > 0.5' and 'SELECT * FROM $1 WHERE X > 0.5' over a 10-row table
it prints the median and the best of R runs (default 500) of the statement (with name()
for the directory side) and of dropping its result (which removes a directory made). A
disk whose journal is busy makes the directory far dearer than the statement's own work.
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np

from tavorine import tables
from timing import sizes_and_repeats

STATEMENTS = ("COUNT FROM $1 WHERE X > 0.5", "SELECT * FROM $1 WHERE X > 0.5")


def main():
    _, repeats = sizes_and_repeats(sys.argv[1:], [], 500)
    places = [tempfile.gettempdir()] + (["/dev/shm"] if os.path.isdir("/dev/shm") else [])
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "small.tab")
        w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0)]), nrow=10)
        w.putcol("X", np.linspace(0, 1, 10))
        w.close()
        t = tables.table(path, readonly=True, lockoptions="nolock")
        for statement in STATEMENTS:
            for place in places:
                os.environ["TMPDIR"] = place  # read when a directory is made
                for side in ("held", "directory"):
                    make, drop = [], []
                    for _ in range(repeats):
                        start = time.perf_counter()
                        result = tables.taql(statement, [t])
                        if side == "directory":
                            result.name()
                        made = time.perf_counter()
                        del result
                        drop.append(time.perf_counter() - made)
                        make.append(made - start)
                    print(f"{statement:<30} {side:<9} in {place:<8} statement median "
                          f"{statistics.median(make) * 1e3:6.3f} ms best {min(make) * 1e3:6.3f} ms; "
                          f"drop median {statistics.median(drop) * 1e3:6.3f} ms best {min(drop) * 1e3:6.3f} ms")
        t.close()


if __name__ == "__main__":
    main()
