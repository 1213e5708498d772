"""TaQL UPDATE and DELETE beside the same change made by hand through the table API.

Writes a table of 10**6 rows (default) with a Double scalar column X of uniform random
values and an Int column I under a temporary directory, then prints the best of R runs of:
  - taql('UPDATE $1 SET X = X + 1')     vs  getcol X, NumPy add, putcol, flush
  - taql('DELETE FROM $1 WHERE X < 0.1') vs  removerows of the same rows (found in NumPy)
Each run starts from a fresh copy of the table (the copy is not timed).
Run with the built module on the path:
PYTHONPATH=build/python python3 bench/dml_bench.py [rows] [repeats]
"""
import os
import shutil
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from tavorine import tables  # noqa: E402


def best(setup, fn, repeats):
    times = []
    for _ in range(repeats):
        arg = setup()
        t0 = time.perf_counter()
        fn(arg)
        times.append(time.perf_counter() - t0)
        arg.close()
    return min(times)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as tmp:
        master = os.path.join(tmp, "master.tab")
        desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("I", 0)])
        w = tables.table(master, desc, nrow=rows)
        w.putcol("X", np.random.default_rng(7).random(rows))
        w.putcol("I", np.arange(rows, dtype=np.int32))
        w.close()
        del w
        counter = [0]

        def fresh():
            counter[0] += 1
            path = os.path.join(tmp, f"copy{counter[0]}.tab")
            shutil.copytree(master, path)
            return tables.table(path, readonly=False)

        def by_hand_update(t):
            t.putcol("X", t.getcol("X") + 1)
            t.flush()

        def by_hand_delete(t):
            t.removerows(np.nonzero(t.getcol("X") < 0.1)[0])
            t.flush()

        def ratio(label, ours, theirs):
            a, b = best(fresh, ours, repeats), best(fresh, theirs, repeats)
            print(f"{label:<40} {a * 1e3:9.2f} ms  by hand {b * 1e3:9.2f} ms  ratio {a / b:5.2f}")

        print(f"{rows} rows, best of {repeats}")
        ratio("UPDATE $1 SET X = X + 1", lambda t: tables.taql("UPDATE $1 SET X = X + 1", [t]), by_hand_update)
        ratio("DELETE FROM $1 WHERE X < 0.1", lambda t: tables.taql("DELETE FROM $1 WHERE X < 0.1", [t]),
              by_hand_delete)


if __name__ == "__main__":
    main()
