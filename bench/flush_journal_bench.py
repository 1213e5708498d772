"""The cost of journaling flushes: the same flushes timed with two builds of the module,
side by side in one run (each build in its own subprocess, taking turns).

    python3 bench/flush_journal_bench.py BEFORE_DIR AFTER_DIR [--rows N] [--runs R]

BEFORE_DIR and AFTER_DIR each hold a built tavorine module (e.g. build/python of two
trees). Cases, each the best of R runs on a fresh copy of a table of N rows with a
Double, an Int and a tiled Float [4] column:
  small      putcell of one Double cell + flush, 200 times in a row (per flush)
  putcol     putcol of the Double and Int columns (every row) + flush, rewritten in place
  append     addrows(N / 10) + putcol of the new rows + flush: growth in place
  removerow  removerows([0]) + flush: the full rewrite
Prints each case's time for both builds and their ratio (after / before).
"""
import argparse
import json
import os
import subprocess
import sys

CHILD = r'''
import json, os, shutil, sys, tempfile, time
import numpy as np
from tavorine import tables
rows, runs = int(sys.argv[1]), int(sys.argv[2])
scratch = tempfile.mkdtemp(prefix="tavorine-journal-bench-")
base = os.path.join(scratch, "base")
desc = tables.maketabdesc([tables.makescacoldesc("D", 0.0), tables.makescacoldesc("I", 0),
                           tables.makearrcoldesc("A", 0.0, shape=[4], valuetype="float",
                                                 datamanagertype="TiledColumnStMan")])
t = tables.table(base, desc, nrow=rows, ack=False)
t.putcol("D", np.arange(rows, dtype=float)); t.putcol("I", np.arange(rows, dtype=np.int32))
t.putcol("A", np.ones((rows, 4), np.float32)); t.close()
n = 0
def fresh():
    global n
    n += 1
    path = os.path.join(scratch, f"t{n}")
    shutil.copytree(base, path)
    return tables.table(path, readonly=False, ack=False)
def small(t):
    for i in range(200):
        t.putcell("D", i, float(i)); t.flush()
def putcol(t):
    t.putcol("D", np.arange(rows, dtype=float) * 2); t.putcol("I", np.arange(rows, dtype=np.int32) * 2); t.flush()
def append(t):
    k = rows // 10
    t.addrows(k); t.putcol("D", np.ones(k), startrow=rows); t.flush()
def removerow(t):
    t.removerows([0]); t.flush()
out = {}
for name, fn, per in (("small", small, 200), ("putcol", putcol, 1), ("append", append, 1), ("removerow", removerow, 1)):
    best = float("inf")
    for _ in range(runs):
        t = fresh()
        start = time.perf_counter(); fn(t); best = min(best, time.perf_counter() - start)
        t.close()
    out[name] = best / per
shutil.rmtree(scratch)
print(json.dumps(out))
'''


def run(module_dir, rows, runs):
    env = dict(os.environ, PYTHONPATH=module_dir)
    done = subprocess.run([sys.executable, "-c", CHILD, str(rows), str(runs)], env=env, check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rows", type=int, default=10**6)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    before = {}
    after = {}
    for _ in range(2):  # taking turns, best of both rounds
        for side, into in ((args.before, before), (args.after, after)):
            for k, v in run(side, args.rows, args.runs).items():
                into[k] = min(into.get(k, float("inf")), v)
    print(f"rows={args.rows}")
    print(f"{'case':<10} {'before_ms':>10} {'after_ms':>10} {'after/before':>12}")
    for k in before:
        print(f"{k:<10} {before[k] * 1e3:>10.3f} {after[k] * 1e3:>10.3f} {after[k] / before[k]:>12.2f}")


if __name__ == "__main__":
    main()
