"""Computed columns: a TaQL projection read back with getcol beside getcol and NumPy, in
one run, with the peak memory of each side.

    PYTHONPATH=build/python python3 bench/taql_projection_bench.py [SIZES ...] [--repeats R]
                                                                   [--flag-rows N ...]

For each size (default 10^5, 10^6, 10^7 rows of a Double column X):
  taql('SELECT X+1 AS Y FROM $1', [t]).getcol('Y')          vs  t.getcol('X') + 1
  taql('SELECT sin(X)*2 AS Y FROM $1', [t]).getcol('Y')     vs  np.sin(t.getcol('X')) * 2
  taql('SELECT X AS Y FROM $1', [t]).getcol('Y')            vs  t.getcol('X')
and for each --flag-rows size (default 10^5 and 10^6 rows of a Bool [4, 64] column FLAG):
  taql('SELECT any(FLAG) AS Y FROM $1', [t]).getcol('Y')    vs  t.getcol('FLAG').any(axis=(1, 2))
The results are checked against NumPy's first. Times are the best of R runs (default 5),
the two sides taking turns so that a change of load meets both. Peak memory is the
growth of the resident high-water mark (VmHWM, reset through /proc/self/clear_refs) over
one run in a fresh process per side, after the same side ran once over a small table (so
that the code's pages are in), the answer kept alive; it is shown beside the size of the
result column. It counts the pages of the source's data file that a read leaves
mapped, and, for any(FLAG), the FLAG column read whole, as NumPy's side reads it. A
result column of 32 MiB or more is held in a memory file whose pages the answer maps
copy-on-write: they count once, as the pages of the answer.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

from tavorine import tables
from timing import best_each, peak_run, sizes_and_repeats

CASES = {
    "X+1": ("SELECT X+1 AS Y FROM $1", lambda t: t.getcol("X") + 1),
    "sin(X)*2": ("SELECT sin(X)*2 AS Y FROM $1", lambda t: np.sin(t.getcol("X")) * 2),
    "X": ("SELECT X AS Y FROM $1", lambda t: t.getcol("X")),
    "any(FLAG)": ("SELECT any(FLAG) AS Y FROM $1", lambda t: t.getcol("FLAG").any(axis=(1, 2))),
}


def taql_side(statement, t):
    return tables.taql(statement, [t]).getcol("Y")


def make_scalar(path, rows):
    w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0)]), nrow=rows)
    w.putcol("X", np.random.default_rng(1).uniform(-10, 10, rows))
    w.close()


def make_flags(path, rows):
    desc = tables.maketabdesc([tables.makearrcoldesc("FLAG", False, shape=[4, 64], valuetype="boolean")])
    w = tables.table(path, desc, nrow=rows)
    flags = np.zeros((rows, 4, 64), dtype=bool)
    hit = np.random.default_rng(2).random(rows) < 0.05
    flags[hit, 1, 7] = True
    w.putcol("FLAG", flags)
    w.close()


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def peak_child(side, case, path):
    """One run in this (fresh) process: prints the growth of the peak resident size."""
    statement, numpy_side = CASES[case]
    t = tables.table(path, readonly=True, lockoptions="nolock")
    # The side runs once over a small table of the same columns first: the code it runs
    # is paged in then, so that the peak counts the data alone, on either side.
    with tempfile.TemporaryDirectory() as tmp:
        small = os.path.join(tmp, "small.tab")
        (make_flags if case == "any(FLAG)" else make_scalar)(small, 16)
        s = tables.table(small, readonly=True, lockoptions="nolock")
        taql_side(statement, s) if side == "taql" else numpy_side(s)
        s.close()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the high-water mark starts again from here
    before = status_kib("VmRSS")
    answer = taql_side(statement, t) if side == "taql" else numpy_side(t)
    print(status_kib("VmHWM") - before, answer.nbytes)


def peak(side, case, path):
    out = subprocess.run([sys.executable, __file__, "--peak", side, case, path], check=True,
                         capture_output=True, text=True, env=dict(os.environ)).stdout.split()
    return int(out[0]) / 1024, int(out[1]) / 2**20


def compare(case, t):
    statement, numpy_side = CASES[case]
    ours, theirs = taql_side(statement, t), numpy_side(t)
    assert ours.dtype == theirs.dtype and ours.shape == theirs.shape, (case, ours.dtype, theirs.dtype)
    if case == "sin(X)*2":  # two sine implementations: equal to the last bit or next to it
        np.testing.assert_array_max_ulp(ours, theirs, 1)
    else:
        assert np.array_equal(ours, theirs), case


def run(case, path, rows, repeats):
    statement, numpy_side = CASES[case]
    t = tables.table(path, readonly=True, lockoptions="nolock")
    compare(case, t)
    ours, theirs = best_each([lambda: taql_side(statement, t), lambda: numpy_side(t)], repeats)
    t.close()
    our_peak, column = peak("taql", case, path)
    their_peak, _ = peak("numpy", case, path)
    print(f"{case:<10} {rows:>9} rows: taql {ours * 1e3:8.2f} ms  numpy {theirs * 1e3:8.2f} ms  "
          f"ratio {ours / theirs:5.2f}x | peak taql {our_peak:7.1f} MiB  numpy {their_peak:7.1f} MiB  "
          f"result column {column:6.1f} MiB ({our_peak / max(column, 1e-9):4.2f}x)", flush=True)


def main():
    args = sys.argv[1:]
    if peak_run(args, peak_child):
        return
    flag_rows = [10**5, 10**6]
    if "--flag-rows" in args:
        at = args.index("--flag-rows")
        flag_rows = []
        while at + 1 < len(args) and args[at + 1].isdigit():
            flag_rows.append(int(args.pop(at + 1)))
        args.pop(at)
    sizes, repeats = sizes_and_repeats(args, [10**5, 10**6, 10**7], 5)
    with tempfile.TemporaryDirectory() as tmp:
        for rows in sizes:
            path = os.path.join(tmp, f"x{rows}.tab")
            make_scalar(path, rows)
            for case in ("X+1", "sin(X)*2", "X"):
                run(case, path, rows, repeats)
            tables.tabledelete(path)
        for rows in flag_rows:
            path = os.path.join(tmp, f"flag{rows}.tab")
            make_flags(path, rows)
            run("any(FLAG)", path, rows, repeats)
            tables.tabledelete(path)


if __name__ == "__main__":
    main()
