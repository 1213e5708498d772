#!/usr/bin/env python3
"""Peak memory and time of removing 10 rows from a large table (a full rewrite at flush).

For each storage layout below, writes a table of ROWS rows (default 10**6, about 1 GB:
a float64 scalar column and a complex64 [32, 4] array column, 1 KiB a row), then, in a
fresh interpreter, opens it writable, removes 10 rows, flushes, and prints that process's
peak resident size next to the table's size and the time taken; then checks that every
remaining row reads back as the row it was before the removal. Asserts nothing about the
figures. The scalar layouts hold one float64 scalar column of SCALAR_GIB GiB (default 2):
hundreds of millions of rows, whose bucket index alone is tens of megabytes.

    PYTHONPATH=build/python python3 bench/rewrite_mem.py [--rows 1000000] [--cases ssm-direct,tiled]
        [--scalar-gib 2] [--scalar-cases ssm-scalar,ism-scalar]

Layouts: ssm-direct (the array column stored inline in the StandardStMan buckets),
ssm-indirect (in the StandardStMan array file), tiled (TiledColumnStMan), mixed (an
IncrementalStMan scalar, a StandardStMan string column of 24-char texts that go to
string buckets, and a variable-shape array column in the array file; about 0.3 GB);
ssm-scalar and ism-scalar (the float64 column alone, in a StandardStMan or an
IncrementalStMan, every value distinct).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from tavorine import tables
from timing import PEAK

CHUNK = 50_000
SHAPE = (32, 4)  # NumPy order
BASE = (np.arange(128, dtype=np.float32).reshape(SHAPE) * (1 + 1j)).astype(np.complex64)

REMOVE = PEAK + r"""
import sys, time
from tavorine import tables
rows = [int(x) for x in sys.argv[2].split(",")]
start = time.perf_counter()
t = tables.table(sys.argv[1], readonly=False)
t.removerows(rows)
t.flush()
t.close()
took = time.perf_counter() - start
print(took, peak())
"""

BASELINE = PEAK + "import numpy, tavorine.tables\nprint(peak())"


def scalar(rows):
    return rows * 0.5


def cells(rows):
    return BASE[None, :, :] + rows.astype(np.float32)[:, None, None]


def text(row):
    return f"row {row:020d}"  # 24 chars: stored in string buckets


def vararray(row):
    return np.arange(row % 5 + 1, dtype=np.float64) + row


# Bytes a row of the scalar layouts takes: a StandardStMan slot, or an IncrementalStMan
# value with its row offset and value offset.
SCALAR_ROW_BYTES = {"ssm-scalar": 8, "ism-scalar": 16}


def layout(name):
    """Column descriptions and the columns to fill with their generators."""
    d = tables.makescacoldesc("D", 0.0)
    if name in SCALAR_ROW_BYTES:
        manager = {"datamanagertype": "IncrementalStMan"} if name == "ism-scalar" else {}
        return [tables.makescacoldesc("D", 0.0, **manager)], {"D": scalar}
    if name == "mixed":
        return ([tables.makescacoldesc("I", 0.0, datamanagertype="IncrementalStMan"),
                 tables.makescacoldesc("S", ""),
                 tables.makearrcoldesc("V", 0.0)],
                {"I": lambda r: scalar(r), "S": lambda r: [text(x) for x in r],
                 "V": lambda r: {f"r{i}": vararray(x) for i, x in enumerate(r)}})
    kwargs = {"ssm-direct": dict(options=5), "ssm-indirect": dict(options=4),
              "tiled": dict(datamanagertype="TiledColumnStMan", datamanagergroup="TILED")}[name]
    return ([d, tables.makearrcoldesc("A", 0j, shape=list(SHAPE), valuetype="complex", **kwargs)],
            {"D": scalar, "A": cells})


def put(t, column, gen, start, rows):
    value = gen(rows)
    if isinstance(value, dict):
        t.putvarcol(column, value, startrow=start, nrow=len(rows))
    else:
        t.putcol(column, value, startrow=start)


def build(path, name, nrows, chunk=CHUNK):
    descs, gens = layout(name)
    t = tables.table(path, tables.maketabdesc(descs), nrow=nrows)
    for start in range(0, nrows, chunk):
        rows = np.arange(start, min(start + chunk, nrows))
        for column, gen in gens.items():
            put(t, column, gen, start, rows)
        t.flush()
    t.close()
    return gens


def check(path, gens, n, removed, chunk=CHUNK):
    """Every remaining row holds what its original row held."""
    t = tables.table(path, readonly=True)
    left = n - len(removed)
    assert t.nrows() == left, (t.nrows(), left)
    # Row j of the table after the removal was row j + #{i: removed[i] - i <= j} before.
    shifted = np.asarray(removed) - np.arange(len(removed))
    bad = 0
    for start in range(0, left, chunk):
        rows = np.arange(start, min(start + chunk, left))
        rows = rows + np.searchsorted(shifted, rows, side="right")
        for column, gen in gens.items():
            want = gen(rows)
            if isinstance(want, dict):
                got = t.getvarcol(column, start, len(rows))
                bad += sum(not np.array_equal(g, w) for g, w in zip(got.values(), want.values()))
            else:
                got = t.getcol(column, int(start), len(rows))
                bad += int(np.sum(np.asarray(got) != np.asarray(want)))
    t.close()
    return bad


def dir_bytes(path):
    return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path)
               if os.path.isfile(os.path.join(path, f)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cases", default="ssm-direct,ssm-indirect,tiled,mixed")
    parser.add_argument("--scalar-gib", type=float, default=2.0)
    parser.add_argument("--scalar-cases", default="ssm-scalar,ism-scalar")
    args = parser.parse_args()
    baseline = int(subprocess.run([sys.executable, "-c", BASELINE], capture_output=True, text=True,
                                  check=True).stdout)
    print(f"interpreter with numpy and tavorine alone: peak RSS {baseline / 2**20:.0f} MiB")
    cases = [(name, args.rows) for name in args.cases.split(",") if name]
    cases += [(name, int(args.scalar_gib * 2**30) // SCALAR_ROW_BYTES[name])
              for name in args.scalar_cases.split(",") if name]
    for name, n in cases:
        removed = sorted({0, 1, n // 3, n // 3 + 1, n // 2, n // 2 + 31, n // 2 + 32, 2 * n // 3, n - 2, n - 1})
        chunk = 1 << 22 if name in SCALAR_ROW_BYTES else CHUNK
        scratch = tempfile.mkdtemp(prefix="tavorine-rewrite-mem-")
        try:
            path = os.path.join(scratch, "t")
            started = time.perf_counter()
            gens = build(path, name, n, chunk)
            built = time.perf_counter() - started
            size = dir_bytes(path)
            out = subprocess.run([sys.executable, "-c", REMOVE, path, ",".join(map(str, removed))],
                                 capture_output=True, text=True)
            if out.returncode != 0:
                print(f"{name}: removerows failed: {out.stderr.strip()}")
                continue
            took, peak = (float(x) for x in out.stdout.split())
            bad = check(path, gens, n, removed, chunk)
            print(f"{name:12s} rows={n} table={size / 1e9:.3f} GB (built in {built:.1f} s)  "
                  f"removerows+flush: peak RSS {peak / 2**20:.0f} MiB ({peak / size:.3f} x table), {took:.2f} s; "
                  f"{'rows read back right' if bad == 0 else f'{bad} WRONG VALUES'}")
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
