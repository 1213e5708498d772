"""TaQL over array cells beside NumPy on the same getcol, in one run, with peak memory.

    PYTHONPATH=build/python python3 bench/taql_array_bench.py [ROWS ...] [--repeats R]

A complex64 [4, 64] column DATA (the visibilities of a MeasurementSet), ROWS rows
(default 10^5). Each case runs a TaQL statement and reads its answer back, against the
NumPy expression on t.getcol('DATA') that gives the same answer (checked first):
element-wise functions as computed columns, reductions of them per row, a selection by a
condition over cells, and the plain column. TaQL computes in double precision (NumPy in
single precision on complex64), so the answers are held to float32's precision. Times are
the best of R runs (default 3), the two sides taking turns. Peak memory is the growth of
the resident high-water mark over one run in a fresh process per side (VmHWM, reset
through /proc/self/clear_refs), after that side ran once over a small table.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

from tavorine import tables
from taql_projection_bench import status_kib
from timing import best_each, option_from, peak_run, sizes_and_repeats


def d(t):
    return t.getcol("DATA")


def select(expr):
    return lambda t: tables.taql(f"SELECT {expr} AS Y FROM $1", [t]).getcol("Y")


CASES = {
    "AMPLITUDE(DATA)": (select("AMPLITUDE(DATA)"), lambda t: np.abs(d(t))),
    "ABS(DATA)": (select("ABS(DATA)"), lambda t: np.abs(d(t))),
    "REAL(DATA)": (select("REAL(DATA)"), lambda t: d(t).real),
    "IMAG(DATA)": (select("IMAG(DATA)"), lambda t: d(t).imag),
    "PHASE(DATA)": (select("PHASE(DATA)"), lambda t: np.angle(d(t))),
    "AMPLITUDE(DATA) * 2": (select("AMPLITUDE(DATA) * 2"), lambda t: np.abs(d(t)) * 2),
    "DATA * 2": (select("DATA * 2"), lambda t: d(t) * 2),
    "DATA + DATA": (select("DATA + DATA"), lambda t: (lambda x: x + x)(d(t))),
    "MEAN(AMPLITUDE(DATA))": (select("MEAN(AMPLITUDE(DATA))"), lambda t: np.abs(d(t)).mean(axis=(1, 2))),
    "SUM(REAL(DATA))": (select("SUM(REAL(DATA))"), lambda t: d(t).real.sum(axis=(1, 2), dtype=np.float64)),
    "any(AMPLITUDE(DATA) > 3)": (select("any(AMPLITUDE(DATA) > 3)"),
                                 lambda t: (np.abs(d(t)) > 3).any(axis=(1, 2))),
    "all(IMAG(DATA) < 2)": (select("all(IMAG(DATA) < 2)"), lambda t: (d(t).imag < 2).all(axis=(1, 2))),
    "query any(AMPLITUDE(DATA) > 3)": (lambda t: t.query("any(AMPLITUDE(DATA) > 3)").rownumbers(),
                                       lambda t: np.flatnonzero((np.abs(d(t)) > 3).any(axis=(1, 2)))),
    "DATA": (select("DATA"), d),
}


def make(path, rows):
    desc = tables.maketabdesc([tables.makearrcoldesc("DATA", 0j, shape=[4, 64], valuetype="complex")])
    w = tables.table(path, desc, nrow=rows)
    rng = np.random.default_rng(7)
    step = 10000
    for first in range(0, rows, step):
        n = min(step, rows - first)
        cells = rng.standard_normal((n, 4, 64, 2), dtype=np.float32)
        w.putcol("DATA", cells.view(np.complex64)[..., 0], startrow=first, nrow=n)
    w.close()


def peak_child(side, case, path):
    ours, theirs = CASES[case]
    fn = ours if side == "taql" else theirs
    t = tables.table(path, readonly=True, lockoptions="nolock")
    with tempfile.TemporaryDirectory() as tmp:
        small = os.path.join(tmp, "small.tab")
        make(small, 16)
        s = tables.table(small, readonly=True, lockoptions="nolock")
        fn(s)
        s.close()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    answer = fn(t)
    print(status_kib("VmHWM") - before, answer.nbytes)


def peak(side, case, path):
    out = subprocess.run([sys.executable, __file__, "--peak", side, case, path], check=True,
                         capture_output=True, text=True, env=dict(os.environ)).stdout.split()
    return int(out[0]) / 1024


def check(case, t):
    ours, theirs = (np.asarray(f(t)) for f in CASES[case])
    assert ours.shape == theirs.shape, (case, ours.shape, theirs.shape)
    if theirs.dtype.kind in "bi" or ours.dtype.kind in "bu":
        assert np.array_equal(ours, theirs), case
    else:
        assert np.allclose(ours, theirs, rtol=1e-5, atol=1e-5), case


def run(case, path, rows, repeats):
    ours, theirs = CASES[case]
    t = tables.table(path, readonly=True, lockoptions="nolock")
    check(case, t)
    a, b = best_each([lambda: ours(t), lambda: theirs(t)], repeats)
    t.close()
    pa, pb = peak("taql", case, path), peak("numpy", case, path)
    print(f"{case:<31} {rows:>8} rows: taql {a * 1e3:8.1f} ms  numpy {b * 1e3:8.1f} ms  ratio {a / b:5.2f}x"
          f" | peak taql {pa:7.1f} MiB  numpy {pb:7.1f} MiB ({pa / max(pb, 1e-9):4.2f}x)", flush=True)


def main():
    args = sys.argv[1:]
    if peak_run(args, peak_child):
        return
    only = option_from(args, "--only")
    sizes, repeats = sizes_and_repeats(args, [10**5], 3)
    with tempfile.TemporaryDirectory() as tmp:
        for rows in sizes:
            path = os.path.join(tmp, f"data{rows}.tab")
            make(path, rows)
            for case in CASES:
                if only is None or only in case:
                    run(case, path, rows, repeats)
            tables.tabledelete(path)


if __name__ == "__main__":
    main()
