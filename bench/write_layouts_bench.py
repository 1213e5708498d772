"""Writes of the layouts users make, each beside its bound: the same work in its fastest
NumPy or file form. Best of --runs, data in --dir (a RAM disk by default). Each row prints
its time, the bound's, their ratio, and for a ratio over 1.5x the reason.

    python bench/write_layouts_bench.py [--rows 10000000] [--runs 3] [--dir /dev/shm]
                                        [--only NAME-SUBSTRING]
"""
import argparse
import os
import shutil
import tempfile

import numpy as np

from tavorine import tables
from timing import best


def status_mib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def reset_peak():
    """Starts the process's peak resident size afresh from its size now."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status_mib("VmRSS")


class Rows:
    def __init__(self, tmp, runs, only):
        self.tmp, self.runs, self.only, self.n = tmp, runs, only, 0

    def path(self, name):
        self.n += 1
        p = os.path.join(self.tmp, f"{name}-{self.n}")
        return p

    def clear(self):
        for e in os.listdir(self.tmp):
            p = os.path.join(self.tmp, e)
            shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)

    def row(self, name, work, bound, why, setup=None, bound_setup=None, limit=1.5):
        if self.only and self.only not in name:
            return
        args = {}

        def run(fn, make):
            def go():
                fn(args["a"])
            return best(go, self.runs, setup=lambda: (self.clear(), args.update(a=make() if make else None)))

        t = run(work, setup)
        # The peak growth of one more run of the work, past its setup.
        self.clear()
        args.update(a=setup() if setup else None)
        before = reset_peak()
        work(args["a"])
        grown = status_mib("VmHWM") - before
        b = run(bound, bound_setup)
        self.clear()
        ratio = t / b
        print(f"{name:58s} {t:7.3f} s  bound {b:7.3f} s  {ratio:5.2f}x  peak +{grown:4.0f} MiB", flush=True)
        if ratio > limit:
            print(f"    why: {why}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10**7)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    ap.add_argument("--only", default="")
    a = ap.parse_args()
    n = a.rows
    tmp = tempfile.mkdtemp(prefix="tv-write-layouts-", dir=a.dir)
    r = Rows(tmp, a.runs, a.only)
    rng = np.random.default_rng(3)
    k = rng.integers(0, 1000, n, dtype=np.int64)
    x = rng.random(n)
    y = rng.random(n).astype(np.float32)
    runs100 = np.repeat(rng.random(n // 100 + 1), 100)[:n]
    krun = np.repeat(np.arange(n // 100 + 1, dtype=np.int64), 100)[:n]
    f4 = rng.random((n, 4), dtype=np.float32)

    def tofile(*arrays):
        def go(_):
            for i, v in enumerate(arrays):
                v.tofile(os.path.join(tmp, f"bound{i}.bin"))
        return go

    vt = {"int64": "int64", "float64": "double", "float32": "float"}

    def create(cols, manager=None):
        def go(_):
            descs = []
            for name, v in cols:
                extra = {"datamanagertype": manager} if manager else {}
                if v.ndim > 1:
                    descs.append(tables.makearrcoldesc(name, 0.0, shape=list(v.shape[1:]), valuetype=vt[v.dtype.name],
                                                       **extra))
                else:
                    descs.append(tables.makescacoldesc(name, v.dtype.type(0).item(), valuetype=vt[v.dtype.name], **extra))
            t = tables.table(r.path("made"), tables.maketabdesc(descs), nrow=n)
            for name, v in cols:
                t.putcol(name, v)
            t.close()
        return go

    r.row("create 1 column (Double) + putcol + close", create([("X", x)]), tofile(x),
          "one column staged into its file: its bytes written once, as the bound writes them")
    why_held = ("the first putcol builds the shared StandardStMan file (the other columns' defaults left as holes), "
                "each later one writes its cells into it: each array is written once, into buckets, and the "
                "holes are filled page by page")
    r.row("create 2 columns (Int64, Double) + putcol + close", create([("K", k), ("X", x)]), tofile(k, x), why_held)
    r.row("create 3 columns + putcol + close", create([("K", k), ("X", x), ("Y", y)]), tofile(k, x, y), why_held)
    r.row("create 2 columns IncrementalStMan (runs of 100)",
          create([("K", krun), ("X", runs100)], "IncrementalStMan"), tofile(krun, runs100),
          "the first putcol builds the IncrementalStMan file, the second reads the first column back and builds it "
          "again with both, comparing every row with the run before it; the bound writes the values as they are")
    tiled = tables.maketabdesc([tables.makearrcoldesc("F", 0.0, shape=[4], valuetype="float",
                                                      datamanagertype="TiledColumnStMan")])

    def create_tiled(_):
        t = tables.table(r.path("tiled"), tiled, nrow=n)
        t.putcol("F", f4)
        t.close()

    r.row("create Float[4] TiledColumnStMan + putcol + close", create_tiled, tofile(f4),
          "the cells are held in memory until close (a copy), then cut into tiles")

    steps, step = 100, n // 100
    two = tables.maketabdesc([tables.makescacoldesc("K", 0), tables.makescacoldesc("X", 0.0)])

    def appends(_):
        t = tables.table(r.path("app"), two)
        for i in range(steps):
            t.addrows(step)
            t.putcol("K", k[i * step:(i + 1) * step], startrow=i * step)
            t.putcol("X", x[i * step:(i + 1) * step], startrow=i * step)
        t.close()

    def appends_bound(_):
        with open(os.path.join(tmp, "k.bin"), "wb") as fk, open(os.path.join(tmp, "x.bin"), "wb") as fx:
            for i in range(steps):
                k[i * step:(i + 1) * step].tofile(fk)
                x[i * step:(i + 1) * step].tofile(fx)

    r.row("100 x (addrows + putcol K, X) + close, in memory", appends, appends_bound,
          "each appended piece is held in memory (a copy) and copied into the file at close")

    def appends_disk(_):
        p = r.path("appd")
        tables.table(p, two).close()
        t = tables.table(p, readonly=False)
        for i in range(steps):
            t.addrows(step)
            t.putcol("K", k[i * step:(i + 1) * step], startrow=i * step)
            t.putcol("X", x[i * step:(i + 1) * step], startrow=i * step)
            t.flush()
        t.close()

    r.row("100 x (addrows + putcol K, X + flush), on disk", appends_disk, appends_bound,
          "each flush grows the files in place and writes table.dat and the journal")

    src = os.path.join(a.dir or tempfile.gettempdir(), "tv-write-layouts-src")
    shutil.rmtree(src, ignore_errors=True)
    t = tables.table(src, two, nrow=n)
    t.putcol("K", k)
    t.putcol("X", x)
    t.close()
    raw = src + "-raw"
    os.makedirs(raw, exist_ok=True)
    k.tofile(os.path.join(raw, "k.bin"))
    x.tofile(os.path.join(raw, "x.bin"))

    def select_into(_):
        tables.taql(f"SELECT K, X INTO '{r.path('into')}' FROM '{src}'")

    def read_write_bound(_):
        # Both columns read out of their files and written anew.
        np.fromfile(os.path.join(raw, "k.bin"), dtype=np.int64).tofile(os.path.join(tmp, "k.bin"))
        np.fromfile(os.path.join(raw, "x.bin")).tofile(os.path.join(tmp, "x.bin"))

    r.row("SELECT K, X INTO a new table", select_into, read_write_bound,
          "the selection is held as a result table, then written by a second pass")

    def edit_setup():
        p = r.path("upd")
        shutil.copytree(src, p)
        return p

    def update(p):
        tables.taql(f"UPDATE '{p}' SET X = X + 1")

    def update_bound(p):
        out = os.path.join(p, "x.new")
        (np.fromfile(os.path.join(raw, "x.bin")) + 1).tofile(out)
        os.replace(out, os.path.join(p, "x.bin"))

    r.row("UPDATE SET X = X + 1 + flush", update, update_bound,
          "the rows are listed (8 bytes each), X + 1 is held whole, and the old X is copied to the journal before it is overwritten in place", setup=edit_setup, bound_setup=edit_setup)

    m = 10**6
    strs = [f"s{i % 9973}" for i in range(m)]
    sdesc = tables.maketabdesc([tables.makescacoldesc("S", "")])

    def strings(_):
        t = tables.table(r.path("str"), sdesc, nrow=m)
        t.putcol("S", strs)
        t.close()

    def strings_bound(_):
        with open(os.path.join(tmp, "s.bin"), "wb") as f:
            f.write("".join(strs).encode())

    r.row("putcol + close of 1e6 short strings", strings, strings_bound,
          "each text converted from a Python str, then laid into buckets", limit=3.0)

    cells = 10**5
    xdesc = tables.maketabdesc([tables.makescacoldesc("X", 0.0)])

    def cell_setup():
        t = tables.table(r.path("cells"), xdesc, nrow=cells)
        t.putcol("X", x[:cells])
        t.flush()
        return t

    def putcells(t):
        for i in range(cells):
            t.putcell("X", i, 0.5)
        t.close()

    def memmap_setup():
        p = os.path.join(tmp, "x.mm")
        x[:cells].tofile(p)
        return np.memmap(p, dtype=np.float64, mode="r+")

    def memmap_items(mm):
        for i in range(cells):
            mm[i] = 0.5
        mm.flush()

    r.row("putcell x 1e5 in a Python loop + close", putcells, memmap_items,
          "one Python call per cell (name lookup, conversion, lock) where the bound stores into a mapping", setup=cell_setup, bound_setup=memmap_setup, limit=3.0)
    shutil.rmtree(tmp, ignore_errors=True)
    shutil.rmtree(src, ignore_errors=True)
    shutil.rmtree(raw, ignore_errors=True)


if __name__ == "__main__":
    main()
