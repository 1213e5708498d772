"""Column writes from Python against writing the same bytes with ndarray.tofile.

Prints, per case, the best of a few runs of putcol + flush and of tofile, and their
ratio (tofile time / putcol time: 1.0 means as fast as a plain file write), and the
bound a write that must copy the array first can reach: tofile time / (copy + tofile).

Then appends from Python: addrows + putcol + flush of --append rows to tables of
--rows / 10 and --rows rows (fresh copies, taking turns, medians of --runs * 3): the
same cost for both means the append does not grow with the table.
The memory of a full rewrite is measured by bench/rewrite_mem.py.

Then an IncrementalStMan Double column whose value changes every 100 rows (--rows
rows): putcol + flush against tofile of the column, the data file's size against one
entry per row (12 bytes a row of index and value at the least), and getcol against
numpy.repeat of the run values.

Then a Complex [4, 64] column, tiled and in a StandardStMan, of --tiled-rows rows rewritten in place (putcol +
flush into a table created with that many rows), beside tofile and copy + tofile, with
the growth of the process's peak memory during putcol + flush as a multiple of the
array's size.

Then the same column, new in a table of --tiled-rows rows, written by creation (putcol +
flush of a column added with addcols), beside copy + tofile into a fresh file, with the
peak memory growth.

Then --tiled-rows / 2 rows of the same column appended to a table of as many (addrows +
putcol + flush), beside copy + tofile of the new rows.

    python bench/write_bench.py [--rows 10000000] [--runs 3] [--append 100000] [--only created|appended]
"""
import argparse
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

from tavorine import tables
from timing import best


def case(name, desc, column, value, runs, tmp):
    path = os.path.join(tmp, name)
    t = tables.table(path, tables.maketabdesc([desc]), nrow=len(value))

    def put():
        t.putcol(column, value)
        t.flush()

    raw = os.path.join(tmp, name + ".raw")
    put_s = best(put, runs)
    tofile_s = best(lambda: value.tofile(raw), runs)
    copy_s = best(lambda: (value.copy(), value.tofile(raw)), runs)
    t.close()
    print(f"{name:32s} putcol+flush {put_s:8.3f} s   tofile {tofile_s:8.3f} s   ratio {tofile_s / put_s:5.2f}"
          f"   (copy+tofile bound {tofile_s / copy_s:4.2f})")


def appends(rows, append, runs, tmp):
    sizes = (rows // 10, rows)
    tables_made = {}
    for n in sizes:
        path = os.path.join(tmp, "append-%d" % n)
        t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("D", 0.0)]), nrow=n)
        t.putcol("D", np.arange(n, dtype=np.float64))
        t.close()
        tables_made[n] = path
    values = np.arange(append, dtype=np.float64)
    times = {n: [] for n in sizes}
    for i in range(runs * 3):
        for n in sizes if i % 2 == 0 else reversed(sizes):
            copy = tables_made[n] + ".copy"
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(tables_made[n], copy)
            t = tables.table(copy, readonly=False)
            start = time.perf_counter()
            t.addrows(append)
            t.putcol("D", values, startrow=n)
            t.flush()
            times[n].append(time.perf_counter() - start)
            t.close()
    small, large = (statistics.median(times[n]) for n in sizes)
    print(f"append {append} rows (addrows+putcol+flush, medians): to {sizes[0]} rows {small * 1e3:.2f} ms; "
          f"to {sizes[1]} rows {large * 1e3:.2f} ms; ratio {large / small:.2f}")


def ism(rows, runs, tmp):
    path = os.path.join(tmp, "ism")
    desc = tables.maketabdesc([tables.makescacoldesc("D", 0.0, datamanagertype="IncrementalStMan")])
    t = tables.table(path, desc, nrow=rows)
    run_values = np.arange(rows // 100, dtype=np.float64) * 0.5
    value = np.repeat(run_values, 100)

    def put():
        t.putcol("D", value)
        t.flush()

    raw = os.path.join(tmp, "ism.raw")
    put_s = best(put, runs)
    tofile_s = best(lambda: value.tofile(raw), runs)
    t.close()
    size = os.path.getsize(os.path.join(path, "table.f0"))
    one_per_row = 12 * rows
    r = tables.table(path, readonly=True, lockoptions="nolock")
    assert np.array_equal(r.getcol("D"), value)
    get_s = best(lambda: r.getcol("D"), runs * 3)
    repeat_s = best(lambda: np.repeat(run_values, 100), runs * 3)
    r.close()
    print(f"ISM runs of 100 x {rows:<16d} putcol+flush {put_s:8.3f} s   tofile {tofile_s:8.3f} s   ratio "
          f"{tofile_s / put_s:5.2f} (target >= 0.5)")
    print(f"ISM file {size} bytes, one entry per row >= {one_per_row} bytes: {100 * size / one_per_row:.2f} % "
          f"(target <= 2 %)")
    print(f"ISM getcol {get_s * 1e3:8.2f} ms   np.repeat of the run values {repeat_s * 1e3:8.2f} ms   ratio "
          f"{repeat_s / get_s:5.2f} (target >= 0.5)")


def memory(field):
    """A size from /proc/self/status in bytes: VmRSS now, VmHWM the peak."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def tiled(rows, runs, tmp, manager="TiledColumnStMan"):
    path = os.path.join(tmp, "tiled")
    desc = tables.makearrcoldesc("C", 0j, shape=[64, 4], valuetype="complex", datamanagertype=manager)
    t = tables.table(path, tables.maketabdesc([desc]), nrow=rows)
    value = (np.random.default_rng(4).random((rows, 64, 4)) + 1j).astype(np.complex64)
    raw = os.path.join(tmp, "tiled.raw")
    growth = []

    def put():
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # the peak starts again from the present size
        before = memory("VmRSS")
        t.putcol("C", value)
        t.flush()
        growth.append((memory("VmHWM") - before) / value.nbytes)

    put_s = best(put, runs)
    tofile_s = best(lambda: value.tofile(raw), runs)
    copy_s = best(lambda: (value.copy(), value.tofile(raw)), runs)
    t.close()
    os.remove(raw)
    r = tables.table(path, readonly=True, lockoptions="nolock")
    assert np.array_equal(r.getcol("C", rows - 3, 3), value[rows - 3:])
    r.close()
    print(f"{manager} complex64 [64, 4] x {rows} ({value.nbytes / 1e9:.2f} GB) in place: putcol+flush {put_s:.3f} s   "
          f"tofile {tofile_s:.3f} s   copy+tofile {copy_s:.3f} s   ratio to copy+tofile {copy_s / put_s:.2f} "
          f"(target >= 0.9)   peak memory growth {min(growth):.2f}-{max(growth):.2f} x the array (target <= 1.1)")
    shutil.rmtree(path)


def fresh_copy_tofile(value, raw):
    """Seconds of copy + tofile of `value` into a new file."""
    if os.path.exists(raw):
        os.remove(raw)
    start = time.perf_counter()
    value.copy()
    value.tofile(raw)
    took = time.perf_counter() - start
    os.remove(raw)
    return took


def spread(times):
    return f"{min(times):.3f} s (runs {min(times):.3f}-{max(times):.3f})"


def created(rows, runs, tmp, manager="TiledColumnStMan"):
    """A new Complex [4, 64] column of a table of `rows` rows: putcol + flush writes its
    files by creation (the other columns keep theirs). Each run starts from a fresh table
    and is set beside copy + tofile into a fresh file."""
    value = (np.random.default_rng(5).random((rows, 64, 4)) + 1j).astype(np.complex64)
    raw = os.path.join(tmp, "created.raw")
    put_times, copy_times, growth = [], [], []
    for run in range(runs):
        path = os.path.join(tmp, "created-%d" % run)
        t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("I", 0)]), nrow=rows)
        t.addcols(tables.maketabdesc([tables.makearrcoldesc("C", 0j, shape=[64, 4], valuetype="complex",
                                                             datamanagertype=manager)]))
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        before = memory("VmRSS")
        start = time.perf_counter()
        t.putcol("C", value)
        t.flush()
        put_times.append(time.perf_counter() - start)
        growth.append((memory("VmHWM") - before) / value.nbytes)
        t.close()
        if run == 0:
            r = tables.table(path, readonly=True, lockoptions="nolock")
            assert np.array_equal(r.getcol("C", rows - 3, 3), value[rows - 3:])
            r.close()
        shutil.rmtree(path)
        copy_times.append(fresh_copy_tofile(value, raw))
    print(f"{manager} complex64 [64, 4] x {rows} ({value.nbytes / 1e9:.2f} GB) new column by creation: "
          f"putcol+flush {spread(put_times)}   copy+tofile {spread(copy_times)}   ratio "
          f"{min(copy_times) / min(put_times):.2f} (target >= 0.8)   "
          f"peak memory growth {min(growth):.2f}-{max(growth):.2f} x the array (target <= 1.1)")


def appended(rows, runs, tmp, manager="TiledColumnStMan"):
    """`rows` new rows of a Complex [4, 64] column appended to a table of as many rows:
    addrows + putcol + flush, each run on a fresh table, beside copy + tofile of the new
    rows into a fresh file."""
    value = (np.random.default_rng(6).random((rows, 64, 4)) + 1j).astype(np.complex64)
    desc = tables.makearrcoldesc("C", 0j, shape=[64, 4], valuetype="complex", datamanagertype=manager)
    raw = os.path.join(tmp, "appended.raw")
    put_times, copy_times = [], []
    for run in range(runs):
        path = os.path.join(tmp, "appended-%d" % run)
        t = tables.table(path, tables.maketabdesc([desc]), nrow=rows)
        t.putcol("C", value)
        t.flush()
        start = time.perf_counter()
        t.addrows(rows)
        t.putcol("C", value, startrow=rows)
        t.flush()
        put_times.append(time.perf_counter() - start)
        if run == 0:
            assert np.array_equal(t.getcol("C", 2 * rows - 3, 3), value[rows - 3:])
        t.close()
        shutil.rmtree(path)
        copy_times.append(fresh_copy_tofile(value, raw))
    print(f"{manager} complex64 [64, 4] x {rows} ({value.nbytes / 1e9:.2f} GB) appended to as many rows: "
          f"addrows+putcol+flush {spread(put_times)}   copy+tofile {spread(copy_times)}   ratio "
          f"{min(copy_times) / min(put_times):.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--append", type=int, default=100_000)
    parser.add_argument("--tiled-rows", type=int, default=300_000)
    parser.add_argument("--only", choices=["ism", "tiled", "created", "appended"], help="run only this case")
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="tavorine-write-bench-")
    try:
        if args.only == "ism":
            ism(args.rows, args.runs, tmp)
            return
        if args.only == "tiled":
            for manager in ("TiledColumnStMan", "StandardStMan"):
                tiled(args.tiled_rows, args.runs, tmp, manager)
            return
        if args.only == "created":
            for manager in ("TiledColumnStMan", "StandardStMan"):
                created(args.tiled_rows, args.runs, tmp, manager)
            return
        if args.only == "appended":
            for manager in ("TiledColumnStMan", "StandardStMan"):
                appended(args.tiled_rows // 2, args.runs, tmp, manager)
            return
        case("float64 scalar x %d" % args.rows, tables.makescacoldesc("D", 0.0), "D",
             np.random.default_rng(1).random(args.rows), args.runs, tmp)
        cube = (np.random.default_rng(2).random((10_000, 64, 4)) + 1j).astype(np.complex64)
        case("complex64 [64, 4] x 10000", tables.makearrcoldesc("C", 0j, shape=[64, 4], valuetype="complex"), "C",
             cube, args.runs, tmp)
        appends(args.rows, args.append, args.runs, tmp)
        ism(args.rows, args.runs, tmp)
        for manager in ("TiledColumnStMan", "StandardStMan"):
            tiled(args.tiled_rows, args.runs, tmp, manager)
        for manager in ("TiledColumnStMan", "StandardStMan"):
            created(args.tiled_rows, args.runs, tmp, manager)
        for manager in ("TiledColumnStMan", "StandardStMan"):
            appended(args.tiled_rows // 2, args.runs, tmp, manager)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
