"""Every public call a user makes, timed beside its bound in one run, in one table.

    PYTHONPATH=build/python python3 bench/api_speed.py [--rows N] [--big N] [--repeats R]
                                                       [--only WORD] [--dir DIR]

Each row sets a call of this module (table, TaQL, image, measures, quanta) beside the
cheapest other way to the same answer: NumPy on the column read with getcol or from the
file with fromfile, tofile of the same bytes, astropy for images, units and conversions.
Values are checked equal before anything is timed. Both sides of each row run in a
child forked for the purpose, its setup (opening tables, copying a table to grow) left
out of the time; the child resets its peak resident size before the call, so the "peak"
columns are what the call alone added to the process at its highest. Times are the best
of R children; rows alternate sides so that a change of load meets both.

Rows run on --rows rows (default 10^6), and on --big rows (default 10^7) where a cost
per row shows only at scale (creation, growth, UNIQUE, sorts). The last column says why
a row over 2x stays there and what its floor is. With duckdb importable, TaQL rows also
give DuckDB's one-thread time (from an in-memory table made in setup) for reference.
"""
import argparse
import ctypes
import gc
import os
import shutil
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from tavorine import tables  # noqa: E402

MIB = 2**20


def _status(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    return 0


SCRATCH = {"root": tempfile.gettempdir()}


def _scratch_dir():
    return os.path.join(SCRATCH["root"], f"child-{os.getpid()}")


def _measure_in_child(setup, run):
    """(seconds, peak bytes added) of run(setup()) in a forked child."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(read)
            state = setup() if setup else None
            # Garbage the parent left is freed now, not during the call, where its pages
            # would hide the call's own.
            gc.collect()
            gc.disable()
            # Free memory the allocator kept goes back to the system, so that a call that
            # takes it again shows it in its peak.
            ctypes.CDLL(None).malloc_trim(0)
            with open("/proc/self/clear_refs", "w") as refs:
                refs.write("5")
            before = _status("VmRSS:")
            start = time.perf_counter()
            result = run(state)
            seconds = time.perf_counter() - start
            added = _status("VmHWM:") - before
            del result, state
            shutil.rmtree(_scratch_dir(), ignore_errors=True)  # what the child wrote
            os.write(write, f"{seconds} {added}".encode())
        except BaseException as error:  # noqa: BLE001 - reported by the parent
            os.write(write, f"error {error!r}".encode())
            code = 1
        finally:
            os._exit(code)
    os.close(write)
    chunks = []
    while True:
        chunk = os.read(read, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read)
    os.waitpid(pid, 0)
    text = b"".join(chunks).decode()
    if text.startswith("error"):
        raise RuntimeError(text)
    seconds, added = text.split()
    return float(seconds), int(added)


class Case:
    def __init__(self, call, rows, ours, bound_name, bound, check=None, setup=None, bound_setup=None,
                 duck=None, why=""):
        self.call, self.rows, self.ours, self.bound_name, self.bound = call, rows, ours, bound_name, bound
        self.check, self.setup, self.bound_setup, self.duck, self.why = check, setup, bound_setup, duck, why


def write_table(path, columns, nrow):
    desc = []
    for name, value in columns.items():
        if value.dtype.kind == "U":
            desc.append(tables.makescacoldesc(name, ""))
        elif value.ndim == 1:
            desc.append(tables.makescacoldesc(name, value.dtype.type(0).item()))
        else:
            desc.append(tables.makearrcoldesc(name, value.dtype.type(0).item(), shape=list(value.shape[1:])))
    w = tables.table(path, tables.maketabdesc(desc), nrow=nrow)
    for name, value in columns.items():
        w.putcol(name, value)
    w.close()


def opened(path):
    return tables.table(path, readonly=True, lockoptions="nolock")


def words(rng, n, width=8):
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz", dtype=np.uint8)
    codes = letters[rng.integers(0, 6, (n, width))]  # a-f: 'ab' starts about 1 in 36
    return codes.view(f"S{width}").ravel().astype(f"U{width}")


def duck_table(columns):
    """An in-memory DuckDB connection holding columns as table t, one thread."""
    import duckdb

    con = duckdb.connect()
    con.execute("SET threads TO 1")
    con.register("src", {k: v for k, v in columns.items()})
    con.execute("CREATE TABLE t AS SELECT * FROM src")
    con.unregister("src")
    return con


def build_cases(tmp, rows, big):
    rng = np.random.default_rng(76)
    cases = []
    fresh = iter(range(10**9))

    def scratch(stem):
        os.makedirs(_scratch_dir(), exist_ok=True)
        return os.path.join(_scratch_dir(), f"{stem}-{next(fresh)}")

    # --- data on disk, made once ---
    x_big = rng.random(big)
    k_big = rng.integers(0, 1000, big).astype(np.int32)
    big_path = os.path.join(tmp, "big.tab")
    write_table(big_path, {"K": k_big, "X": x_big}, big)
    x_file = os.path.join(tmp, "x.bin")
    x_big.tofile(x_file)

    s = words(rng, rows)
    i_small = rng.integers(0, 1000, rows).astype(np.int32)
    x_small = rng.random(rows)
    a_small = rng.random((rows, 4)).astype(np.float32)
    small_path = os.path.join(tmp, "small.tab")
    write_table(small_path, {"I": i_small, "X": x_small, "S": s, "A": a_small}, rows)
    s_file = os.path.join(tmp, "s.bin")
    s.astype("S8").tofile(s_file)
    a_file = os.path.join(tmp, "a.bin")
    a_small.tofile(a_file)

    desc_x = tables.maketabdesc([tables.makescacoldesc("X", 0.0)])

    # --- table creation and growth ---
    def create_putcol(_):
        p = scratch("create")
        t = tables.table(p, desc_x, nrow=big)
        t.putcol("X", x_big)
        t.close()
        return p

    def tofile_same(_):
        p = scratch("tofile")
        x_big.tofile(p)
        return p

    cases.append(Case("table(nrow) + putcol + close", big, create_putcol, "tofile", tofile_same,
                      why="creation writes a hole (7 ms, two fsyncs of table.lock); putcol writes the column's "
                          "data file from the array into a hidden staged file (one write, no pending copy), which "
                          "close's flush renames into place with a new table.dat"))

    def create_only(_):
        p = scratch("create")
        tables.table(p, desc_x, nrow=big).close()

    cases.append(Case("table(nrow) + close (no putcol)", big, create_only, "tofile", tofile_same))

    grow_source = os.path.join(tmp, "grow.tab")
    write_table(grow_source, {"X": x_big}, big)

    def grow_setup():
        p = scratch("grow")
        shutil.copytree(grow_source, p)
        return tables.table(p, readonly=False)

    def addrows(t):
        t.addrows(big)
        t.putcol("X", x_big, startrow=big, nrow=big)
        t.close()

    def append_file(_):
        p = scratch("append")
        with open(p, "wb") as f:
            f.write(b"\0" * 8)
        with open(p, "ab") as f:
            x_big.tofile(f)

    cases.append(Case("addrows(n) + putcol + close (doubling)", big, addrows, "tofile added", append_file,
                      setup=grow_setup,
                      why="putcol must copy the added rows (the caller may change the array before the flush) "
                          "and the flush writes them: a copy + a write (floor: the row below)"))

    def copy_append_file(_):
        kept = x_big.copy()
        append_file(None)
        return kept

    cases.append(Case("  floor: copy + tofile added", big, copy_append_file, "tofile added", append_file,
                      why="writing at putcol would put bytes past the committed table before the flush"))

    def putcol_inplace_setup():
        p = scratch("inplace")
        shutil.copytree(grow_source, p)
        return tables.table(p, readonly=False)

    def putcol_inplace(t):
        t.putcol("X", x_big[::-1])
        t.flush()
        t.close()

    def copy_tofile(_):
        p = scratch("copy")
        shutil.copyfile(x_file, p)
        x_big[::-1].tofile(p)

    cases.append(Case("putcol in place + flush (whole column)", big, putcol_inplace, "copy + tofile",
                      copy_tofile, setup=putcol_inplace_setup,
                      why="the column's file is written anew and renamed; the journal keeps a link"))

    # --- reads ---
    def open_big():
        return opened(big_path)

    cases.append(Case("getcol Double", big, lambda t: t.getcol("X"), "fromfile",
                      lambda _: np.fromfile(x_file), check=lambda: np.array_equal(opened(big_path).getcol("X"), x_big),
                      setup=open_big))
    k_file = os.path.join(tmp, "k.bin")
    k_big.tofile(k_file)
    cases.append(Case("getcol Int", big, lambda t: t.getcol("K"), "fromfile",
                      lambda _: np.fromfile(k_file, dtype=np.int32), setup=open_big,
                      check=lambda: np.array_equal(opened(big_path).getcol("K"), k_big)))

    def open_small():
        return opened(small_path)

    cases.append(Case("getcol String (8 chars)", rows, lambda t: t.getcol("S"), "fromfile S8 -> U8",
                      lambda _: np.fromfile(s_file, dtype="S8").astype("U8"),
                      check=lambda: np.array_equal(opened(small_path).getcol("S"), s), setup=open_small))
    cases.append(Case("getcol Float[4] array", rows, lambda t: t.getcol("A"), "fromfile",
                      lambda _: np.fromfile(a_file, dtype=np.float32).reshape(rows, 4),
                      check=lambda: np.array_equal(opened(small_path).getcol("A"), a_small), setup=open_small,
                      why="each cell a record behind its own head, among the strings' records: the whole "
                          "array file is read (floor: the row below)"))
    array_file = os.path.join(small_path, "table.f0i")
    cases.append(Case("  floor: fromfile of A's array file", rows, lambda _: np.fromfile(array_file, dtype=np.uint8),
                      "fromfile", lambda _: np.fromfile(a_file, dtype=np.float32).reshape(rows, 4),
                      why="the file A's records share with S's strings: 2.5x the bytes of A"))
    cases.append(Case("getcolslice A[1:3]", rows, lambda t: t.getcolslice("A", [1], [2]), "fromfile + slice",
                      lambda _: np.fromfile(a_file, dtype=np.float32).reshape(rows, 4)[:, 1:3].copy(),
                      why="each cell read as getcol reads it (above), its part copied straight to the array",
                      check=lambda: np.array_equal(opened(small_path).getcolslice("A", [1], [2]), a_small[:, 1:3]),
                      setup=open_small))
    def slice_setup():
        p = scratch("slice")
        shutil.copytree(small_path, p)
        return tables.table(p, readonly=False)

    a_box = (a_small[:, 1:3] * 2).copy()

    def putcolslice(t):
        t.putcolslice("A", a_box, [1], [2])
        t.close()

    def assign_tofile(_):
        whole = np.fromfile(a_file, dtype=np.float32).reshape(rows, 4)
        whole[:, 1:3] = a_box
        whole.tofile(scratch("sliced.bin"))

    def slice_check():
        t = slice_setup()
        putcolslice(t)
        want = a_small.copy()
        want[:, 1:3] = a_box
        return np.array_equal(opened(t.name()).getcol("A"), want)

    cases.append(Case("putcolslice A[1:3] + close", rows, putcolslice, "fromfile + assign + tofile",
                      assign_tofile, setup=slice_setup, check=slice_check,
                      why="the cells read as getcol reads them (above), merged, and written back among the "
                          "strings' records (floor: the row below)"))

    def getcol_assign_putcol(t):
        whole = t.getcol("A")
        whole[:, 1:3] = a_box
        t.putcol("A", whole)
        t.close()

    cases.append(Case("  floor: getcol + assign + putcol + close", rows, getcol_assign_putcol,
                      "fromfile + assign + tofile", assign_tofile, setup=slice_setup,
                      why="the column's own read and write: its records lie among the strings'"))

    def closed_result():
        r = tables.taql("SELECT AMPLITUDE(DATA) AS Y FROM $1", [opened(data_path)])
        y = r.getcol("Y")
        r.close()
        return y

    # A TaQL result's column once its table is built (colnames() builds it): read from the
    # result's own files into a new array, against a read of the same bytes from a file.
    data_rows = rows // 10
    data = (rng.random((data_rows, 4, 64)) + 1j * rng.random((data_rows, 4, 64))).astype(np.complex64)
    data_path = os.path.join(tmp, "data.tab")
    write_table(data_path, {"DATA": data}, data_rows)
    y_file = os.path.join(tmp, "y.bin")
    np.abs(data).astype(np.float64).tofile(y_file)
    del data

    def built_result():
        r = tables.taql("SELECT AMPLITUDE(DATA) AS Y FROM $1", [opened(data_path)])
        r.colnames()
        return r

    cases.append(Case("built TaQL result getcol [4,64] f8", data_rows, lambda r: r.getcol("Y"), "fromfile",
                      lambda _: np.fromfile(y_file).reshape(data_rows, 4, 64), setup=built_result,
                      check=lambda: np.allclose(built_result().getcol("Y"), np.fromfile(y_file).reshape(-1, 4, 64))))
    cases.append(Case("TaQL AMPLITUDE [4,64] getcol + close", data_rows, lambda _: closed_result(),
                      "getcol + np.abs", lambda _: np.abs(opened(data_path).getcol("DATA")),
                      check=lambda: np.allclose(closed_result(), np.fromfile(y_file).reshape(-1, 4, 64)),
                      why="the result is float64 (NumPy's float32) held in a memory file: its building alone "
                          "is about 2x NumPy's answer (bench/held_column_floor_bench.py)"))
    cells = 10**5

    def getcells(t):
        return [t.getcell("X", r) for r in range(cells)]

    cases.append(Case(f"getcell x {cells}", cells, getcells, "memmap item",
                      lambda m: [m[r] for r in range(cells)], setup=open_small,
                      bound_setup=lambda: np.memmap(x_file, dtype=np.float64, mode="r"),
                      why="one Python call per cell; the bound is a NumPy scalar read"))

    # --- queries ---
    def match_rows(pattern):
        return np.flatnonzero(np.char.startswith(opened(small_path).getcol("S"), pattern))

    def starts_bound(_):
        return np.flatnonzero(np.char.startswith(opened(small_path).getcol("S"), "ab"))

    s_cols = {"S": s}
    for where in ["S LIKE 'ab%'", "S ~ pattern('ab*')", "S ~ sqlpattern('ab%')", "S ~ regex('^ab')",
                  "S ~ '^ab.*'"]:
        cases.append(Case(f"query(\"{where}\")", rows, lambda t, w=where: t.query(w).rownumbers(),
                          "getcol + np.char.startswith", starts_bound,
                          check=lambda w=where: np.array_equal(opened(small_path).query(w).rownumbers(),
                                                                match_rows("ab")),
                          setup=open_small,
                          duck=(s_cols, "SELECT count(*) FROM t WHERE S LIKE 'ab%'")))

    def where_bound(_):
        return np.flatnonzero(opened(big_path).getcol("X") > 0.5)

    cases.append(Case("query('X > 0.5')", big, lambda t: t.query("X > 0.5").rownumbers(), "getcol + mask",
                      where_bound, setup=open_big,
                      check=lambda: np.array_equal(opened(big_path).query("X > 0.5").rownumbers(),
                                                   np.flatnonzero(x_big > 0.5))))

    def sort_one_bound(_):
        x = opened(big_path).getcol("X")
        return np.argsort(x, kind="stable")

    cases.append(Case("sort('X')", big, lambda t: t.sort("X").rownumbers(), "getcol + argsort",
                      sort_one_bound, setup=open_big,
                      check=lambda: np.array_equal(opened(big_path).sort("X").rownumbers(),
                                                   np.argsort(x_big, kind="stable")),
                      duck=({"X": x_big}, "SELECT X FROM t ORDER BY X")))

    def sort_two_bound(_):
        t = opened(big_path)
        return np.lexsort((t.getcol("X"), t.getcol("K")))

    cases.append(Case("sort('K, X')", big, lambda t: t.sort("K, X").rownumbers(), "getcols + lexsort",
                      sort_two_bound, setup=open_big,
                      check=lambda: np.array_equal(opened(big_path).sort("K, X").rownumbers(),
                                                   np.lexsort((x_big, k_big))),
                      duck=({"K": k_big, "X": x_big}, "SELECT K, X FROM t ORDER BY K, X")))

    def unique(t):
        return t.taql("SELECT UNIQUE K FROM $1").getcol("K")

    def groupby(t):
        return t.taql("SELECT K FROM $1 GROUPBY K").getcol("K")

    cases.append(Case("SELECT UNIQUE K (1000 keys)", big, unique, "SELECT K GROUPBY K", groupby,
                      setup=open_big, bound_setup=open_big,
                      check=lambda: np.array_equal(np.sort(unique(opened(big_path))), np.unique(k_big)),
                      duck=({"K": k_big}, "SELECT DISTINCT K FROM t")))
    cases.append(Case("SELECT UNIQUE K vs np.unique", big, unique, "getcol + np.unique",
                      lambda t: np.unique(t.getcol("K")), setup=open_big, bound_setup=open_big))

    def gsum(t):
        return t.taql("SELECT K, GSUM(X) FROM $1 GROUPBY K").getcol("K")

    def gsum_bound(t):
        k, x = t.getcol("K"), t.getcol("X")
        keys, inverse = np.unique(k, return_inverse=True)
        return keys, np.bincount(inverse, x)

    cases.append(Case("GROUPBY K GSUM(X)", big, gsum, "getcols + unique + bincount", gsum_bound,
                      setup=open_big, bound_setup=open_big,
                      duck=({"K": k_big, "X": x_big}, "SELECT K, sum(X) FROM t GROUP BY K")))
    cases.append(Case("SELECT gcount() WHERE K < 500", big,
                      lambda t: t.taql("SELECT gcount() FROM $1 WHERE K < 500").getcol("col0"),
                      "getcol + count_nonzero", lambda t: np.count_nonzero(t.getcol("K") < 500),
                      setup=open_big, bound_setup=open_big))

    def select_into(t):
        p = scratch("into")
        t.taql(f"SELECT K, X INTO '{p}' FROM $1")
        return p

    def tofile_k_x(_):
        k_big.tofile(scratch("k.bin"))
        x_big.tofile(scratch("x.bin"))

    def into_check():
        made = opened(select_into(opened(big_path)))
        return np.array_equal(made.getcol("K"), k_big) and np.array_equal(made.getcol("X"), x_big)

    cases.append(Case("SELECT K, X INTO a new table", big, select_into, "tofile K, X", tofile_k_x,
                      setup=open_big, check=into_check,
                      why="the result is held typed (in a memory file), copied into one block per column and "
                          "written into a table made beside its path (floor: the row below)"))

    def getcols_new_table(t):
        k, x = t.getcol("K"), t.getcol("X")
        made = tables.table(scratch("made"), tables.maketabdesc([tables.makescacoldesc("K", 0),
                                                                 tables.makescacoldesc("X", 0.0)]), nrow=big)
        made.putcol("K", k)
        made.putcol("X", x)
        made.close()

    cases.append(Case("  floor: getcols + new table putcols", big, getcols_new_table, "tofile K, X", tofile_k_x,
                      setup=open_big, why="the same columns read out and written into a new table by putcol"))
    text_rows = 10**5
    text_path = os.path.join(tmp, "ascii.txt")
    with open(text_path, "w") as f:
        f.write("X I S\nD I S\n")
        f.writelines(f"{float(x_small[r])!r} {i_small[r]} {s[r]}\n" for r in range(text_rows))
    ascii_dtype = {"names": ("X", "I", "S"), "formats": ("f8", "i4", "U8")}

    def from_ascii(_):
        return tables.tablefromascii(scratch("ascii"), text_path)

    def ascii_check():
        made = from_ascii(None)
        return (np.array_equal(made.getcol("X"), x_small[:text_rows])
                and np.array_equal(made.getcol("I"), i_small[:text_rows]))

    cases.append(Case("tablefromascii", text_rows, from_ascii, "np.loadtxt",
                      lambda _: np.loadtxt(text_path, skiprows=2, dtype=ascii_dtype), check=ascii_check,
                      why="the text is split into lines and tokens first, then parsed; np.loadtxt reads in one "
                          "pass and writes no table"))

    # --- whole-table edits ---
    def edit_setup():
        p = scratch("edit")
        shutil.copytree(big_path, p)
        return p

    cases.append(Case("UPDATE SET X = X + 1", big, lambda p: tables.taql(f"UPDATE '{p}' SET X = X + 1"),
                      "fromfile + add + tofile", lambda p: (np.fromfile(x_file) + 1).tofile(p + ".x"),
                      setup=edit_setup, bound_setup=edit_setup,
                      why="journal copy of the old column, then X + 1 rewritten in place; not mended here"))
    cases.append(Case("DELETE half the rows", big, lambda p: tables.taql(f"DELETE FROM '{p}' WHERE K < 500"),
                      "fromfile + mask + tofile",
                      lambda p: np.fromfile(x_file)[k_big >= 500].tofile(p + ".x"),
                      setup=edit_setup, bound_setup=edit_setup,
                      why="every column's kept rows gathered and the table written anew; at its line on a RAM disk"))
    cases.append(Case("tablecopy (deep)", big, lambda _: tables.tablecopy(big_path, scratch("copy"), deep=True),
                      "shutil.copytree", lambda _: shutil.copytree(big_path, scratch("copytree"))))

    # --- more table calls ---
    def putcells(t):
        for r in range(cells):
            t.putcell("X", r, 0.5)
        t.close()

    def memmap_items(m):
        for r in range(cells):
            m[r] = 0.5
        m.flush()

    cases.append(Case(f"putcell x {cells} + close", cells, putcells, "memmap item writes", memmap_items,
                      setup=putcol_inplace_setup,
                      bound_setup=lambda: np.memmap(shutil.copyfile(x_file, scratch("x")), dtype=np.float64, mode="r+"),
                      why="one Python call per cell, each a pending cell; the bound is a NumPy scalar store"))
    cases.append(Case("removerows (every other row)", big,
                      lambda t: (t.removerows(np.arange(0, big, 2)), t.close()), "fromfile + [1::2] + tofile",
                      lambda p: np.fromfile(x_file)[1::2].tofile(p + ".x"),
                      setup=putcol_inplace_setup, bound_setup=edit_setup))
    ascii_rows = 10**5
    ascii_path = os.path.join(tmp, "ascii.tab")
    write_table(ascii_path, {"I": i_small[:ascii_rows], "X": x_small[:ascii_rows]}, ascii_rows)
    cases.append(Case(f"toascii ({ascii_rows} rows)", ascii_rows, lambda t: t.toascii(scratch("ascii")),
                      "np.savetxt", lambda _: np.savetxt(scratch("txt"), np.column_stack([i_small[:ascii_rows],
                                                                                          x_small[:ascii_rows]]),
                                                         fmt=["%d", "%.17g"]),
                      setup=lambda: opened(ascii_path)))

    # --- images ---
    from tavorine import images

    side = 4096
    raster = np.random.default_rng(2).standard_normal((side, side), dtype=np.float32)
    image_path = os.path.join(tmp, "image.im")
    fits_path = os.path.join(tmp, "image.fits")
    im = images.image(image_path, shape=[side, side])
    im.putdata(raster)
    im.tofits(fits_path)
    del im
    data_at = os.path.getsize(fits_path) - raster.nbytes - (-raster.nbytes % 2880)

    def fits_fromfile(_):
        a = np.fromfile(fits_path, dtype=">f4", count=side * side, offset=data_at)
        a.byteswap(inplace=True)
        return a.view("<f4").reshape(side, side)

    cases.append(Case("image(FITS).getdata 4096^2", side * side, lambda _: images.image(fits_path).getdata(),
                      "fromfile + byteswap", fits_fromfile,
                      check=lambda: np.array_equal(images.image(fits_path).getdata(), raster)))
    cases.append(Case("image(table).getdata 4096^2", side * side, lambda _: images.image(image_path).getdata(),
                      "getcol('map')", lambda _: opened(image_path).getcol("map")[0],
                      check=lambda: np.array_equal(images.image(image_path).getdata(), raster)))

    def putdata(_):
        images.image(scratch("put.im"), shape=[side, side]).putdata(raster)

    cases.append(Case("image(shape).putdata 4096^2", side * side, putdata, "tofile",
                      lambda _: raster.tofile(scratch("raster")),
                      why="creation (a hole, no raster of zeros) and the flush with its fsync besides the bytes"))

    def astropy_writeto(_):
        from astropy.io import fits
        fits.PrimaryHDU(raster).writeto(scratch("astropy.fits"))

    cases.append(Case("image.tofits 4096^2", side * side, lambda _: images.image(image_path).tofits(scratch("o.fits")),
                      "astropy writeto", astropy_writeto))
    pixels = 10**4

    def toworld(_):
        i = images.image(image_path)
        return [i.toworld((float(k % side), 7.0)) for k in range(pixels)]

    def astropy_toworld(w):
        return [w.wcs_pix2world([[7.0, float(k % side)]], 0) for k in range(pixels)]

    def astropy_wcs():
        from astropy.io import fits
        from astropy.wcs import WCS
        return WCS(fits.getheader(fits_path))

    cases.append(Case(f"image.toworld x {pixels}", pixels, toworld, "astropy wcs_pix2world", astropy_toworld,
                      bound_setup=astropy_wcs))

    # --- measures and quanta ---
    from tavorine import quanta
    from tavorine.measures import measures

    calls = 10**4

    def frame():
        dm = measures()
        dm.do_frame(dm.position("WGS84", 0.12, 0.92, {"value": 50.0, "unit": "m"}))
        dm.do_frame(dm.epoch("UTC", {"value": 60000.25, "unit": "d"}))
        return dm

    def to_azel(dm):
        src = dm.direction("J2000", 1.0, 0.5)
        return [dm.measure(src, "AZEL") for _ in range(calls)]

    def astropy_setup():
        import astropy.units as u
        from astropy.coordinates import FK5, ICRS, SkyCoord  # noqa: F401
        return SkyCoord(1.0 * u.rad, 0.5 * u.rad, frame="fk5"), u

    def astropy_galactic(state):
        c, _ = state
        return [c.galactic for _ in range(calls // 10)]

    cases.append(Case(f"measure J2000->AZEL x {calls}", calls, to_azel, f"astropy fk5->galactic x {calls // 10}",
                      astropy_galactic, setup=frame, bound_setup=astropy_setup,
                      why="one conversion a call; the bound does a tenth of the calls"))

    def quantities(_):
        return [quanta.quantity("1.5km").get_value("m") for _ in range(calls)]

    def astropy_quantities(state):
        _, u = state
        return [u.Quantity("1.5km").to_value(u.m) for _ in range(calls)]

    cases.append(Case(f"quantity('1.5km').get_value('m') x {calls}", calls, quantities, "astropy Quantity.to_value",
                      astropy_quantities, bound_setup=astropy_setup))
    return cases


def run(cases, repeats, only):
    have_duck = True
    try:
        import duckdb  # noqa: F401
    except ImportError:
        have_duck = False
    header = (f"{'call':<40} {'rows':>9} {'ours ms':>9} {'bound':<28} {'bound ms':>9} {'ratio':>6} "
              f"{'peak MiB':>9} {'bound MiB':>9}" + (f" {'duckdb ms':>9}" if have_duck else "") + "  why")
    print(header)
    print("-" * len(header))
    for case in cases:
        if only and only.lower() not in case.call.lower():
            continue
        if case.check and not case.check():
            print(f"{case.call:<40} VALUES DIFFER from the bound")
            continue
        ours = bound = float("inf")
        ours_peak = bound_peak = float("inf")
        for _ in range(repeats):
            t, p = _measure_in_child(case.setup, case.ours)
            ours, ours_peak = min(ours, t), min(ours_peak, p)
            t, p = _measure_in_child(case.bound_setup or case.setup, case.bound)
            bound, bound_peak = min(bound, t), min(bound_peak, p)
        duck = ""
        if have_duck and case.duck:
            columns, sql = case.duck
            best = float("inf")
            for _ in range(repeats):
                t, _ = _measure_in_child(lambda c=columns: duck_table(c), lambda con, q=sql: con.execute(q).fetchnumpy())
                best = min(best, t)
            duck = f" {best * 1e3:9.1f}"
        elif have_duck:
            duck = f" {'':>9}"
        ratio = ours / bound
        print(f"{case.call:<40} {case.rows:>9} {ours * 1e3:9.1f} {case.bound_name:<28} {bound * 1e3:9.1f} "
              f"{ratio:6.2f} {ours_peak / MIB:9.1f} {bound_peak / MIB:9.1f}{duck}  "
              f"{case.why if ratio > 2 else ''}", flush=True)


def main():
    if os.environ.get("MALLOC_MMAP_THRESHOLD_") is None:
        # Without a fixed threshold the allocator keeps freed large blocks resident and
        # hands them out again, so a call's peak would hide in memory an earlier one freed.
        os.environ["MALLOC_MMAP_THRESHOLD_"] = str(128 * 1024)
        os.execv(sys.executable, [sys.executable] + sys.argv)
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10**6)
    parser.add_argument("--big", type=int, default=10**7)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", default="")
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        SCRATCH["root"] = tmp
        cases = build_cases(tmp, args.rows, args.big)
        print(f"{args.rows} rows (big: {args.big}), best of {args.repeats}, under {tmp}")
        run(cases, args.repeats, args.only)


if __name__ == "__main__":
    sys.exit(main())
