"""Every public call a user makes, timed beside its bound in one run, in one table.

    PYTHONPATH=build/python python3 bench/api_speed.py [--rows N] [--big N] [--repeats R]
                                                       [--only WORD,...] [--dir DIR]

Each row sets a call of this module (table, TaQL, image, measures, quanta) beside the
cheapest other way to the same work on the same dtypes, independent of this module: a
copy of the same bytes out of a mapping of a file holding them (faster than fromfile),
tofile of the same bytes, NumPy on those values, DuckDB on one thread for queries (the
faster of it and NumPy makes the ratio), pyerfa per call with the frame computed once,
astropy for images and units. Values are checked equal before anything is timed. Both
sides of each row run in a child forked for the purpose, its setup (opening tables,
copying a table to grow) left out of the time; the child resets its peak resident size
before the call, so the "peak" columns are what the call alone added to the process at
its highest. Times are the best of R children; rows alternate sides so that a change of
load meets both.

Rows run on --rows rows (default 10^6), and on --big rows (default 10^7) where a cost
per row shows only at scale (creation, growth, UNIQUE, sorts). The last column says why
a row over 1.5x stays there. Put --dir on a RAM disk (/dev/shm) to time the module's
work rather than the disk's.
"""
import argparse
import ctypes
import gc
import mmap
import os
import shutil
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import native  # noqa: E402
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
                 duck=None, why="", raster=0):
        self.call, self.rows, self.ours, self.bound_name, self.bound = call, rows, ours, bound_name, bound
        self.check, self.setup, self.bound_setup, self.duck, self.why = check, setup, bound_setup, duck, why
        self.raster = raster  # bytes of the answer, when the row states its peak against them


VALUE_TYPES = {np.dtype(np.int32): "int", np.dtype(np.int64): "int64", np.dtype(np.float32): "float",
               np.dtype(np.float64): "double", np.dtype(np.complex64): "complex", np.dtype(np.complex128): "dcomplex"}


def column_desc(name, value, manager=""):
    """The description of a column holding `value`'s dtype: arrays of one shape are FixedShape."""
    if value.dtype.kind == "U":
        return tables.makescacoldesc(name, "", datamanagertype=manager)
    if value.ndim == 1:
        return tables.makescacoldesc(name, 0, valuetype=VALUE_TYPES[value.dtype], datamanagertype=manager)
    return tables.makearrcoldesc(name, 0, shape=list(value.shape[1:]), valuetype=VALUE_TYPES[value.dtype],
                                 options=4, datamanagertype=manager)


def write_table(path, columns, nrow, manager=""):
    desc = tables.maketabdesc([column_desc(name, value, manager) for name, value in columns.items()])
    w = tables.table(path, desc, nrow=nrow)
    for name, value in columns.items():
        w.putcol(name, value)
    w.close()


def opened(path):
    return tables.table(path, readonly=True, lockoptions="nolock")


def mapped(path, dtype=np.float64, shape=None):
    """A copy of the file's values out of a read-only mapping: faster than fromfile (whose
    read goes through a buffer of its own), and the way this module reads its files."""
    with open(path, "rb") as f:
        m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
    view = np.frombuffer(m, dtype=dtype)
    out = view.copy()
    del view
    m.close()
    return out if shape is None else out.reshape(shape)


def on_mapping(path, dtype=np.float64, shape=None):
    """The file's values in place in a read-only mapping, nothing copied: the bound of a
    call that computes on a column (a query, a sort, a group) computes straight on them,
    as the module computes on its own mapping."""
    with open(path, "rb") as f:
        m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
    view = np.frombuffer(m, dtype=dtype)
    return view if shape is None else view.reshape(shape)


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

    def raw(stem, values):
        path = os.path.join(tmp, f"{stem}.bin")
        values.tofile(path)
        return path

    # --- data on disk, made once ---
    x_big = rng.random(big)
    k_big = rng.integers(0, 1000, big).astype(np.int32)
    big_path = os.path.join(tmp, "big.tab")
    write_table(big_path, {"K": k_big, "X": x_big}, big)
    x_file, k_file = raw("x", x_big), raw("k", k_big)

    s = words(rng, rows)
    i_small = rng.integers(0, 1000, rows).astype(np.int32)
    x_small = rng.random(rows)
    a_small = rng.random((rows, 4)).astype(np.float32)
    small_path = os.path.join(tmp, "small.tab")
    write_table(small_path, {"I": i_small, "X": x_small, "S": s, "A": a_small}, rows)
    s_file, x_small_file, a_file = raw("s", s.astype("S8")), raw("xs", x_small), raw("a", a_small)

    def tofile_same(_):
        x_big.tofile(scratch("tofile"))

    # --- table creation and growth ---
    desc_x = tables.maketabdesc([column_desc("X", x_big)])

    def create_putcol(_):
        t = tables.table(scratch("create"), desc_x, nrow=big)
        t.putcol("X", x_big)
        t.close()

    cases.append(Case("table(nrow) + putcol + close", big, create_putcol, "tofile", tofile_same,
                      why="table(nrow) preallocates the column's file with fallocate, which the staged putcol "
                          "then throws away: putcol writes the data file from the array into a staged file, "
                          "which close renames into place with a new table.dat and table.lock"))

    def create_only(_):
        tables.table(scratch("create"), desc_x, nrow=big).close()

    def zeros_file(_):
        # The call makes a file of the column's size whose values are holes: the same work
        # is a file cut to that size, not a write of values (nor an allocation, which a RAM
        # disk makes by zeroing every page).
        with open(scratch("zeros"), "wb") as f:
            f.truncate(x_big.nbytes)

    cases.append(Case("table(nrow) + close (no putcol)", big, create_only, "a file of zeros by truncate",
                      zeros_file,
                      why="the column's file preallocated (fallocate) and its buckets' indexes written, besides "
                          "table.dat and table.lock"))

    k64_big = k_big.astype(np.int64)
    i_third = (k_big + 7).astype(np.int32)

    def create_columns(columns, manager=""):
        def create(_):
            desc = tables.maketabdesc([column_desc(n, v, manager) for n, v in columns.items()])
            t = tables.table(scratch("create"), desc, nrow=big)
            for n, v in columns.items():
                t.putcol(n, v)
            t.close()
        return create

    def tofile_all(columns):
        def write(_):
            for n, v in columns.items():
                v.tofile(scratch(n))
        return write

    wide_why = ("the first putcol builds the shared StandardStMan file (the other columns' defaults left as "
                "holes), each later one writes its cells into it, bucket by bucket")
    for columns in ({"K": k64_big, "X": x_big}, {"K": k64_big, "X": x_big, "I": i_third}):
        cases.append(Case(f"create {len(columns)} columns + putcol + close", big, create_columns(columns),
                          f"tofile x {len(columns)}", tofile_all(columns), why=wide_why))
    runs = {"K": np.repeat(k64_big[: big // 100], 100), "X": np.repeat(x_big[: big // 100], 100)}

    def runs_found(columns):
        # The manager stores runs, not rows: the same work finds where each column's value
        # changes and writes those rows and their values.
        def write(_):
            for n, v in columns.items():
                starts = np.concatenate(([0], np.flatnonzero(v[1:] != v[:-1]) + 1))
                with open(scratch(n), "wb") as f:
                    starts.astype(np.uint64).tofile(f)
                    v[starts].tofile(f)
        return write

    cases.append(Case("create 2 columns IncrementalStMan (runs 100)", big, create_columns(runs, "IncrementalStMan"),
                      "runs found with NumPy + tofile x 2", runs_found(runs),
                      why="the first putcol builds the IncrementalStMan file, the second reads the first column "
                          "back and builds it again with both, comparing every row with the one before"))
    tiled = {"F": rng.random((big, 4)).astype(np.float32)}
    cases.append(Case("create Float[4] TiledColumnStMan", big, create_columns(tiled, "TiledColumnStMan"),
                      "tofile", tofile_all(tiled),
                      why="tiled puts are not staged: the values are held, then the flush writes them a tile "
                          "at a time"))
    del tiled

    appends, step = 100, big // 100

    def appends_ours(_):
        desc = tables.maketabdesc([column_desc("K", k64_big), column_desc("X", x_big)])
        t = tables.table(scratch("append"), desc)
        for i in range(appends):
            t.addrows(step)
            t.putcol("K", k64_big[i * step:(i + 1) * step], startrow=i * step, nrow=step)
            t.putcol("X", x_big[i * step:(i + 1) * step], startrow=i * step, nrow=step)
        t.close()

    def appends_bound(_):
        with open(scratch("k"), "ab") as fk, open(scratch("x"), "ab") as fx:
            for i in range(appends):
                k64_big[i * step:(i + 1) * step].tofile(fk)
                x_big[i * step:(i + 1) * step].tofile(fx)

    cases.append(Case(f"{appends} x (addrows + putcol K, X) + close", big, appends_ours, "tofile appends",
                      appends_bound,
                      why="each appended piece is copied once at its putcol (the caller may change the array "
                          "before the flush), into room on huge pages left after the piece before; the flush "
                          "writes the buckets from there: a copy + a write"))

    grow_source = os.path.join(tmp, "grow.tab")
    write_table(grow_source, {"X": x_big}, big)

    def writable_copy(source):
        p = scratch("copy")
        shutil.copytree(source, p)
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
                      setup=lambda: writable_copy(grow_source),
                      why="putcol must copy the added rows (the caller may change the array before the flush) "
                          "and the flush writes them: a copy + a write (floor: the row below)"))

    def copy_append_file(_):
        kept = x_big.copy()
        append_file(None)
        return kept

    cases.append(Case("  floor: copy + tofile added", big, copy_append_file, "tofile added", append_file,
                      why="writing at putcol would put bytes past the committed table before the flush"))

    x_reversed = x_big[::-1]

    def putcol_inplace(t):
        t.putcol("X", x_reversed)
        t.flush()
        t.close()

    def reverse_write_rename(_):
        p = scratch("reversed")
        np.ascontiguousarray(x_reversed).tofile(p + ".new")
        os.replace(p + ".new", p)

    cases.append(Case("putcol in place + flush (whole column)", big, putcol_inplace, "reverse copy + tofile + rename",
                      reverse_write_rename, setup=lambda: writable_copy(grow_source),
                      why="putcol copies the values (pending until the flush), the flush writes the column's "
                          "file anew and renames it, and the journal keeps the old file's link until the commit"))

    # --- reads ---
    def open_big():
        return opened(big_path)

    cases.append(Case("getcol Double beside an Int", big, lambda t: t.getcol("X"), "copy out of a mapping",
                      lambda _: mapped(x_file), setup=open_big,
                      check=lambda: np.array_equal(opened(big_path).getcol("X"), x_big),
                      why="the column's share of each bucket is copied from its own mapping; the mapping's "
                          "faults and the page drop after the read add to the copy"))
    cases.append(Case("getcol Int beside a Double", big, lambda t: t.getcol("K"), "copy out of a mapping",
                      lambda _: mapped(k_file, np.int32), setup=open_big,
                      check=lambda: np.array_equal(opened(big_path).getcol("K"), k_big),
                      why="the Int share of each bucket lies between the Doubles': a third of the bytes the "
                          "mapping faults in are the column's"))
    five_path = os.path.join(tmp, "five.tab")
    write_table(five_path, {"A": x_big, "B": k_big, "X": x_big, "C": k64_big, "D": x_big}, big)
    cases.append(Case("getcol X of a 5-column StandardStMan", big, lambda t: t.getcol("X"), "copy out of a mapping",
                      lambda _: mapped(x_file), setup=lambda: opened(five_path),
                      check=lambda: np.array_equal(opened(five_path).getcol("X"), x_big),
                      why="a fifth of each bucket is the column's (compare the 1-column row below)"))
    cases.append(Case("getcol X of a 1-column StandardStMan", big, lambda t: t.getcol("X"), "copy out of a mapping",
                      lambda _: mapped(x_file), setup=lambda: opened(grow_source)))
    fixed_rows = big // 4
    fixed = rng.random((fixed_rows, 4)).astype(np.float32)
    fixed_path = os.path.join(tmp, "fixed.tab")
    write_table(fixed_path, {"A": fixed}, fixed_rows)
    fixed_file = raw("fixed", fixed)
    cases.append(Case("getcol FixedShape Float[4]", fixed_rows, lambda t: t.getcol("A"), "copy out of a mapping",
                      lambda _: mapped(fixed_file, np.float32, (fixed_rows, 4)), setup=lambda: opened(fixed_path),
                      check=lambda: np.array_equal(opened(fixed_path).getcol("A"), fixed),
                      why="each cell a record of its own in the array file (a head before its 16 bytes), found "
                          "through a reference per row: 2x the bytes of the values are read (floor: the row below)"))

    def fixed_files(_):
        return mapped(os.path.join(fixed_path, "table.f0"), np.uint8), mapped(os.path.join(fixed_path, "table.f0i"),
                                                                              np.uint8)

    cases.append(Case("  floor: copy of its two files", fixed_rows, fixed_files, "copy out of a mapping",
                      lambda _: mapped(fixed_file, np.float32, (fixed_rows, 4)),
                      why="the references' and the records' bytes copied out of mappings, nothing else"))

    def open_small():
        return opened(small_path)

    cases.append(Case("getcol String (8 chars)", rows, lambda t: t.getcol("S"), "copy S8 out of a mapping -> U8",
                      lambda _: mapped(s_file, "S8").astype("U8"),
                      check=lambda: np.array_equal(opened(small_path).getcol("S"), s), setup=open_small,
                      why="each text found through its own length and place in the buckets and decoded as UTF-8"))
    cases.append(Case("getcol Float[4] beside texts", rows, lambda t: t.getcol("A"), "copy out of a mapping",
                      lambda _: mapped(a_file, np.float32, (rows, 4)),
                      check=lambda: np.array_equal(opened(small_path).getcol("A"), a_small), setup=open_small,
                      why="each cell a record behind its own head in the array file (1.5x the bytes of A), "
                          "found through a reference per row in the buckets it shares with I, X and S "
                          "(floor: the row below)"))
    cases.append(Case("  floor: copy of its two files", rows,
                      lambda _: (mapped(os.path.join(small_path, "table.f0"), np.uint8),
                                 mapped(os.path.join(small_path, "table.f0i"), np.uint8)), "copy out of a mapping",
                      lambda _: mapped(a_file, np.float32, (rows, 4)),
                      why="the buckets holding the references and the array file holding the records, copied "
                          "out of mappings, nothing else"))
    cases.append(Case("getcolslice A[1:3]", rows, lambda t: t.getcolslice("A", [1], [2]),
                      "strided copy of the slice out of a mapping",
                      lambda _: on_mapping(a_file, np.float32, (rows, 4))[:, 1:3].copy(),
                      why="each cell read as getcol reads it (above), its part copied straight to the array",
                      check=lambda: np.array_equal(opened(small_path).getcolslice("A", [1], [2]), a_small[:, 1:3]),
                      setup=open_small))
    sorted_order = np.argsort(x_big, kind="stable")
    cases.append(Case("getcol through sort('X')", big, lambda t: t.getcol("X"), "take on a mapping",
                      lambda _: on_mapping(x_file).take(sorted_order), setup=lambda: opened(big_path).sort("X"),
                      check=lambda: np.array_equal(opened(big_path).sort("X").getcol("X"), x_big[sorted_order]),
                      why="the rows' order read from the reference table, the column copied in storage order "
                          "into a block and then picked, a fetch ahead of each pick"))

    a_box = (a_small[:, 1:3] * 2).copy()

    def putcolslice(t):
        t.putcolslice("A", a_box, [1], [2])
        t.close()

    def assign_tofile(_):
        whole = mapped(a_file, np.float32, (rows, 4))
        whole[:, 1:3] = a_box
        whole.tofile(scratch("sliced.bin"))

    def slice_check():
        t = writable_copy(small_path)
        putcolslice(t)
        want = a_small.copy()
        want[:, 1:3] = a_box
        return np.array_equal(opened(t.name()).getcol("A"), want)

    cases.append(Case("putcolslice A[1:3] + close", rows, putcolslice, "mapping copy + assign + tofile",
                      assign_tofile, setup=lambda: writable_copy(small_path), check=slice_check,
                      why="the cells read as getcol reads them (above), merged, and written back into "
                          "their records in place (floor: the row below)"))

    def getcol_assign_putcol(t):
        whole = t.getcol("A")
        whole[:, 1:3] = a_box
        t.putcol("A", whole)
        t.close()

    cases.append(Case("  floor: getcol + assign + putcol + close", rows, getcol_assign_putcol,
                      "mapping copy + assign + tofile", assign_tofile, setup=lambda: writable_copy(small_path),
                      why="the column's own read and write: each cell a record behind its own head, found "
                          "through the references in the shared buckets"))

    # A TaQL result's column: AMPLITUDE of complex64 cells is float64.
    data_rows = rows // 20
    data = (rng.random((data_rows, 4, 64)) + 1j * rng.random((data_rows, 4, 64))).astype(np.complex64)
    data_path = os.path.join(tmp, "data.tab")
    write_table(data_path, {"DATA": data}, data_rows)
    data_file = raw("data", data)
    y_file = raw("y", np.abs(data.astype(np.complex128)))
    del data

    def closed_result():
        r = tables.taql("SELECT AMPLITUDE(DATA) AS Y FROM $1", [opened(data_path)])
        y = r.getcol("Y")
        r.close()
        return y

    def abs_bound(_):
        # Faster than np.hypot on the float64 parts, and than their squares' root.
        return np.abs(on_mapping(data_file, np.complex64, (data_rows, 4, 64)).astype(np.complex128))

    def built_result():
        r = tables.taql("SELECT AMPLITUDE(DATA) AS Y FROM $1", [opened(data_path)])
        r.colnames()
        return r

    cases.append(Case("built TaQL result getcol [4,64] f8", data_rows, lambda r: r.getcol("Y"),
                      "copy out of a mapping", lambda _: mapped(y_file, np.float64, (data_rows, 4, 64)),
                      setup=built_result,
                      check=lambda: np.allclose(built_result().getcol("Y"), mapped(y_file).reshape(-1, 4, 64))))
    cases.append(Case("TaQL AMPLITUDE [4,64] c8 + getcol + close", data_rows, lambda _: closed_result(),
                      "np.abs as c16 on a mapping", abs_bound,
                      check=lambda: np.allclose(closed_result(), abs_bound(None)),
                      why="the TaQL call alone is about 0.8x the bound (the correctly rounded amplitude "
                          "loop, a square root and a division an element); getcol then moves the 100 MB into a "
                          "memory file, one huge page a stretch, so that the result and the array share its "
                          "pages rather than hold the column twice (floor: bench/held_result_roads.cpp)"))
    cells = min(10**5, rows)

    def getcells(t):
        return [t.getcell("X", r) for r in range(cells)]

    def memmap_small():
        return np.memmap(x_small_file, dtype=np.float64, mode="r")

    def memmap_cells(m):
        # item() gives a Python float, as getcell does; m[r] would make a NumPy scalar.
        return [m.item(r) for r in range(cells)]

    cases.append(Case(f"getcell x {cells}", cells, getcells, "memmap m.item(r)", memmap_cells, setup=open_small,
                      bound_setup=memmap_small,
                      check=lambda: getcells(opened(small_path)) == memmap_cells(memmap_small()),
                      why="the table is opened without a lock (nolock), so nothing tells when another program "
                          "cuts the data file, and its size is asked before every cell (a mapped page past the end "
                          "of a cut file would end the process): one lseek, a system call of about 0.5 us here, "
                          "over half of the call and the whole of the floor's lead over the bound (two rows "
                          "below). Nothing short of a system call tells a reader without a lock that a file was "
                          "cut (only a SIGBUS handler could, which a library would share with its host program); "
                          "the rest is the row below"))
    cases.append(Case(f"  getcell x {cells}, permanent lock", cells, getcells, "memmap m.item(r)", memmap_cells,
                      setup=lambda: tables.table(small_path, readonly=True, lockoptions="permanent"),
                      bound_setup=memmap_small,
                      why="the same loop where no process of the lock protocol can change the files, so the size "
                          "question is skipped: the interpreter released and taken back around each read (so that "
                          "other threads run while it waits for the table), the flush gate's shared lock, the "
                          "bucket of the row found in the index and the value built and converted"))
    floor = native.extension("cell_call_floor")
    if floor is not None:
        def floor_setup():
            floor.open(x_small_file)
            return floor

        cases.append(Case("  floor: one-cell C call + file size asked", cells, lambda f: [f.cell("X", r) for r in range(cells)],
                          "memmap m.item(r)", memmap_cells, setup=floor_setup, bound_setup=memmap_small,
                          why="a method of a minimal C extension with getcell's arguments that asks the file's "
                              "size and returns the double from a mapping (bench/cell_call_floor.c)"))

    # --- queries: the bound is the faster of NumPy and DuckDB on one thread ---
    starts = np.flatnonzero(np.char.startswith(s.astype("S8"), b"ab"))
    s_cols = {"S": s}

    def starts_bound(_):
        return np.flatnonzero(np.char.startswith(on_mapping(s_file, "S8"), b"ab"))

    for where, duck_where in [("S LIKE 'ab%'", "S LIKE 'ab%'"), ("S ~ pattern('ab*')", "S LIKE 'ab%'"),
                              ("S ~ sqlpattern('ab%')", "S LIKE 'ab%'"),
                              ("S ~ REGEX('^ab.*')", "regexp_matches(S, '^ab.*')"),
                              ("S ~ '^ab.*'", "regexp_matches(S, '^ab.*')")]:
        cases.append(Case(f"query(\"{where}\")", rows, lambda t, w=where: t.query(w).rownumbers(),
                          "np.char.startswith on a mapping", starts_bound,
                          check=lambda w=where: np.array_equal(opened(small_path).query(w).rownumbers(), starts),
                          setup=open_small, duck=(s_cols, f"SELECT rowid FROM t WHERE {duck_where}"),
                          why="each text found through its length and place in the buckets, then matched"))

    x_small_cols = {"X": x_small}
    cases.append(Case("query('X > 0.5')", rows, lambda t: t.query("X > 0.5").rownumbers(),
                      "nonzero on a mapping", lambda _: np.flatnonzero(on_mapping(x_small_file) > 0.5),
                      setup=open_small, duck=(x_small_cols, "SELECT rowid FROM t WHERE X > 0.5"),
                      check=lambda: np.array_equal(opened(small_path).query("X > 0.5").rownumbers(),
                                                   np.flatnonzero(x_small > 0.5)),
                      why="the condition's column read into a block, compared, and the rows kept; the "
                          "query's parse and the reference table's setup are a fixed cost"))
    cases.append(Case("query('X > 0.5') big", big, lambda t: t.query("X > 0.5").rownumbers(),
                      "nonzero on a mapping", lambda _: np.flatnonzero(on_mapping(x_file) > 0.5), setup=open_big,
                      duck=({"X": x_big}, "SELECT rowid FROM t WHERE X > 0.5"),
                      why="the condition's column read into blocks, compared, the kept rows listed and a "
                          "reference table set up over them; the pages are faulted in again for each call"))

    cases.append(Case("sort('X')", big, lambda t: t.sort("X").rownumbers(), "argsort on a mapping",
                      lambda _: np.argsort(on_mapping(x_file), kind="stable"), setup=open_big,
                      check=lambda: np.array_equal(opened(big_path).sort("X").rownumbers(), sorted_order),
                      duck=({"X": x_big}, "SELECT rowid FROM t ORDER BY X, rowid")))

    def sort_two_bound(_):
        return np.lexsort((on_mapping(x_file), on_mapping(k_file, np.int32)))

    cases.append(Case("sort('K, X')", big, lambda t: t.sort("K, X").rownumbers(), "lexsort on mappings",
                      sort_two_bound, setup=open_big,
                      check=lambda: np.array_equal(opened(big_path).sort("K, X").rownumbers(),
                                                   np.lexsort((x_big, k_big))),
                      duck=({"K": k_big, "X": x_big}, "SELECT rowid FROM t ORDER BY K, X, rowid")))

    def unique(t):
        return t.taql("SELECT UNIQUE K FROM $1").getcol("K")

    def counted_keys(_):
        return np.flatnonzero(np.bincount(on_mapping(k_file, np.int32)))

    k_cols = {"K": k_big}
    cases.append(Case("SELECT UNIQUE K (1000 keys)", big, unique, "bincount keys on a mapping", counted_keys,
                      setup=open_big, check=lambda: np.array_equal(np.sort(unique(opened(big_path))), np.unique(k_big)),
                      duck=(k_cols, "SELECT DISTINCT K FROM t"),
                      why="each key looked up in a hash of the keys seen, where the bound counts small integers "
                          "by index"))

    def gsum(t):
        return t.taql("SELECT K, GSUM(X) FROM $1 GROUPBY K").getcol("K")

    def gsum_bound(_):
        keys = on_mapping(k_file, np.int32)
        counts = np.bincount(keys)
        sums = np.bincount(keys, weights=on_mapping(x_file))
        return np.flatnonzero(counts), sums

    cases.append(Case("GROUPBY K GSUM(X)", big, gsum, "bincount on mappings", gsum_bound, setup=open_big,
                      duck=({"K": k_big, "X": x_big}, "SELECT K, sum(X) FROM t GROUP BY K"),
                      why="each key looked up in a hash of the groups, where the bound counts small integers by "
                          "index"))
    cases.append(Case("SELECT gcount() WHERE K < 500", big,
                      lambda t: t.taql("SELECT gcount() FROM $1 WHERE K < 500").getcol("col0"),
                      "count_nonzero on a mapping", lambda _: np.count_nonzero(on_mapping(k_file, np.int32) < 500),
                      setup=open_big, duck=(k_cols, "SELECT count(*) FROM t WHERE K < 500"),
                      why="K is read out of the buckets it shares with X, a read per bucket, and the "
                          "condition makes a flag per row before the flags are counted"))

    def select_into(t):
        p = scratch("into")
        t.taql(f"SELECT K, X INTO '{p}' FROM $1")
        return p

    def read_write_k_x(_):
        on_mapping(k_file, np.int32).tofile(scratch("k.bin"))
        on_mapping(x_file).tofile(scratch("x.bin"))

    def into_check():
        made = opened(select_into(opened(big_path)))
        return np.array_equal(made.getcol("K"), k_big) and np.array_equal(made.getcol("X"), x_big)

    cases.append(Case("SELECT K, X INTO a new table", big, select_into, "tofile K, X from mappings",
                      read_write_k_x, setup=open_big, check=into_check,
                      why="the result is held typed, copied once more into one block per column (the table "
                          "writer takes blocks it owns) and written into a table made beside its path"))
    text_rows = min(10**5, rows)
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

    def x_copy_setup():
        p = scratch("x")
        shutil.copyfile(x_file, p)
        return p

    def add_write_rename(p):
        # The new values replace the file that held the old ones, as an update that writes
        # a new file must; the old file's pages are given back by the rename.
        (on_mapping(p) + 1).tofile(p + ".new")
        os.replace(p + ".new", p)

    cases.append(Case("UPDATE SET X = X + 1 (+ flush)", big, lambda p: tables.taql(f"UPDATE '{p}' SET X = X + 1"),
                      "add on a mapping + tofile + rename over X", add_write_rename, setup=edit_setup,
                      bound_setup=x_copy_setup,
                      why="K shares X's buckets: its bytes are read and written again with X's, 1.5x the "
                          "bytes the bound moves"))

    def add_where_write_rename(p):
        x = mapped(p)
        keep = on_mapping(k_file, np.int32) < 500
        x[keep] += 1
        x.tofile(p + ".new")
        os.replace(p + ".new", p)

    cases.append(Case("UPDATE SET X = X + 1 WHERE K < 500 (+ flush)", big,
                      lambda p: tables.taql(f"UPDATE '{p}' SET X = X + 1 WHERE K < 500"),
                      "mapping copy + masked add + tofile + rename over X", add_where_write_rename,
                      setup=edit_setup, bound_setup=x_copy_setup,
                      why="the kept rows are listed (a row number each) before X + 1 is evaluated at them; K "
                          "shares X's buckets and is written again with them"))

    def delete_bound(p):
        keep = on_mapping(k_file, np.int32) >= 500
        on_mapping(k_file, np.int32)[keep].tofile(p + ".k")
        on_mapping(x_file)[keep].tofile(p + ".x")

    cases.append(Case("DELETE half the rows", big, lambda p: tables.taql(f"DELETE FROM '{p}' WHERE K < 500"),
                      "mask on mappings + tofile", delete_bound, setup=edit_setup, bound_setup=edit_setup,
                      why="every column's kept rows gathered and the table written anew"))
    cases.append(Case("tablecopy (deep)", big, lambda _: tables.tablecopy(big_path, scratch("copy"), deep=True),
                      "shutil.copytree", lambda _: shutil.copytree(big_path, scratch("copytree"))))

    # --- more table calls ---
    short = words(np.random.default_rng(5), rows, 6)

    def putcol_strings(t):
        t.putcol("S", short)
        t.flush()

    def join_encode_write(texts):
        path = scratch("texts")
        with open(path, "wb") as f:
            f.write("".join(texts).encode())
        return path

    def strings_check():
        t = writable_copy(small_path)
        putcol_strings(t)
        with open(join_encode_write(short.tolist()), "rb") as f:
            joined = f.read()
        return np.array_equal(opened(t.name()).getcol("S"), short) and joined == short.astype(bytes).tobytes()

    # The list of str is made before the clock starts: converting NumPy's texts to Python
    # objects is not work the bound shares with ours, which reads the NumPy array directly.
    cases.append(Case("putcol S (short strings) + flush", rows, putcol_strings, "join + encode + write",
                      join_encode_write, setup=lambda: writable_copy(small_path), bound_setup=short.tolist,
                      check=strings_check,
                      why="each text converted from NumPy's UCS-4 to UTF-8 and held (about 11 ms), then put "
                          "in its 12-byte slot among the other columns' bytes once the journal holds the old "
                          "slots: 12 MB copied and 12 MB written in a piece per bucket, 14 ms alone"))

    def putcells(t):
        for r in range(cells):
            t.putcell("X", r, 0.5)
        t.close()

    def memmap_items(m):
        for r in range(cells):
            m[r] = 0.5
        m.flush()

    cases.append(Case(f"putcell x {cells} + close", cells, putcells, "memmap item writes", memmap_items,
                      setup=lambda: writable_copy(grow_source),
                      bound_setup=lambda: np.memmap(shutil.copyfile(x_file, scratch("x")), dtype=np.float64, mode="r+"),
                      why="one Python call per cell: its arguments parsed, the object's shared access and its two "
                          "mutexes taken (six atomic instructions), the column found by name and the number "
                          "appended to the column's pending block; the close saves the old bytes in the journal "
                          "before it writes; the bound is a NumPy scalar store (floor: the row below)"))
    if floor is not None:
        def floor_puts(f):
            for r in range(cells):
                f.put("X", r, 0.5)
            f.close_puts()

        def floor_put_setup():
            floor.open_for_puts(shutil.copyfile(x_file, scratch("x")))
            return floor

        cases.append(Case("  floor: one-cell C put held + write at close", cells, floor_puts, "memmap item writes",
                          memmap_items, setup=floor_put_setup,
                          bound_setup=lambda: np.memmap(shutil.copyfile(x_file, scratch("x")), dtype=np.float64,
                                                        mode="r+"),
                          why="a method of a minimal C extension with putcell's arguments that holds the "
                              "double in memory until a close writes them in one call (bench/cell_call_floor.c)"))
    cases.append(Case("removerows (every other row)", big,
                      lambda t: (t.removerows(np.arange(0, big, 2)), t.close()), "[1::2] of a mapping + tofile",
                      lambda p: on_mapping(x_file)[1::2].tofile(p + ".x"),
                      setup=lambda: writable_copy(grow_source), bound_setup=edit_setup,
                      why="the row numbers handed in are checked and sorted, and the kept rows written anew"))
    ascii_rows = min(10**5, rows)
    ascii_path = os.path.join(tmp, "ascii.tab")
    write_table(ascii_path, {"I": i_small[:ascii_rows], "X": x_small[:ascii_rows]}, ascii_rows)
    cases.append(Case(f"toascii ({ascii_rows} rows)", ascii_rows, lambda t: t.toascii(scratch("ascii")),
                      "np.savetxt", lambda _: np.savetxt(scratch("txt"), np.column_stack([i_small[:ascii_rows],
                                                                                          x_small[:ascii_rows]]),
                                                         fmt=["%d", "%.17g"]),
                      setup=lambda: opened(ascii_path)))

    # --- the goals of the speed work, each beside the same work in its fastest form ---
    def group_bound(keys, x):
        order = np.argsort(keys, kind="stable")
        sorted_keys = keys[order]
        starts = np.flatnonzero(np.r_[True, sorted_keys[1:] != sorted_keys[:-1]])
        values = x[order]
        sums = np.add.reduceat(values, starts)
        return (sorted_keys[starts], sums, sums / np.diff(np.r_[starts, len(keys)]),
                np.maximum.reduceat(values, starts), np.minimum.reduceat(values, starts))

    four = "GSUM(X), GMEAN(X), GMAX(X), GMIN(X)"
    duck_four = "sum(X), avg(X), max(X), min(X)"

    def grouped(select, keyed):
        def run(t):
            r = t.taql(f"SELECT {select}, {four} FROM $1 GROUPBY {keyed}")
            return [r.getcol(c) for c in r.colnames()]
        return run

    def group_check(select, keyed, keys):
        got = grouped(select, keyed)(opened(big_path if "K1" not in keyed else keys_path))
        order = np.argsort(got[0], kind="stable")
        want = group_bound(keys(), x_big)
        return all(np.allclose(np.asarray(g)[order], w) for g, w in zip(got, want))

    cases.append(Case(f"GROUPBY K {four}", big, grouped("K", "K"), "argsort + reduceat on mappings",
                      lambda _: group_bound(on_mapping(k_file, np.int32), on_mapping(x_file)), setup=open_big,
                      check=lambda: group_check("K", "K", lambda: k_big),
                      duck=({"K": k_big, "X": x_big}, f"SELECT K, {duck_four} FROM t GROUP BY K"),
                      why="the groups are found first (K walked and numbered by a table indexed by value), "
                          "then X is walked once for all four aggregates; each group's sum is exact (every "
                          "number added into the group's wide accumulator, rounded once), where DuckDB adds "
                          "doubles as they come in the one pass that finds the groups"))
    k2_big = (k_big % 7).astype(np.int32)
    keys_path = os.path.join(tmp, "keys.tab")
    write_table(keys_path, {"K1": k_big, "K2": k2_big, "X": x_big}, big)
    k2_file = raw("k2", k2_big)
    pair_keys = lambda: k_big.astype(np.int64) * 7 + k2_big  # noqa: E731
    cases.append(Case("GROUPBY K1, K2 (two stored keys)", big, grouped("K1*7 + K2", "K1, K2"),
                      "argsort + reduceat on mappings",
                      lambda _: group_bound(on_mapping(k_file, np.int32).astype(np.int64) * 7
                                            + on_mapping(k2_file, np.int32), on_mapping(x_file)),
                      setup=lambda: opened(keys_path), check=lambda: group_check("K1*7 + K2", "K1, K2", pair_keys),
                      duck=({"K1": k_big, "K2": k2_big, "X": x_big},
                            f"SELECT K1*7 + K2, {duck_four} FROM t GROUP BY K1, K2"),
                      why="both keys are copied out of storage whole before they are numbered, where a "
                          "lone key is walked in place"))
    cases.append(Case("GROUPBY K % 10 (a computed key)", big, grouped("K % 10", "K % 10"),
                      "argsort + reduceat on mappings",
                      lambda _: group_bound(on_mapping(k_file, np.int32) % 10, on_mapping(x_file)),
                      setup=open_big, check=lambda: group_check("K % 10", "K % 10", lambda: k_big % 10),
                      duck=({"K": k_big, "X": x_big}, f"SELECT K % 10, {duck_four} FROM t GROUP BY K % 10"),
                      why="K % 10 is evaluated into a whole column first (a 64-bit division per row, 80 MB "
                          "of fresh pages) and then numbered in 32 bits, where a stored key is numbered in 16 "
                          "bits as it is walked; the aggregates' pass over X is then the GROUPBY K row's"))

    cases.append(Case("SELECT GCOUNT() WHERE X > 0.5", big,
                      lambda t: t.taql("SELECT GCOUNT() FROM $1 WHERE X > 0.5").getcol("col0"),
                      "count_nonzero on a mapping", lambda _: np.count_nonzero(on_mapping(x_file) > 0.5),
                      setup=open_big, duck=({"X": x_big}, "SELECT count(*) FROM t WHERE X > 0.5"),
                      check=lambda: opened(big_path).taql("SELECT GCOUNT() FROM $1 WHERE X > 0.5").getcol("col0")[0]
                      == np.count_nonzero(x_big > 0.5),
                      why="X is read out of the buckets it shares with K, the pages faulted in again for each "
                          "call, and a flag made per row before the flags are counted"))
    cases.append(Case("query('X > 0.5').nrows()", big, lambda t: t.query("X > 0.5").nrows(),
                      "count_nonzero on a mapping", lambda _: np.count_nonzero(on_mapping(x_file) > 0.5),
                      setup=open_big, check=lambda: opened(big_path).query("X > 0.5").nrows()
                      == np.count_nonzero(x_big > 0.5),
                      why="the condition's flags are kept as bits, a row list made only when more than the count "
                          "is asked"))

    # Loops of one call per cell or row, on 10^5 rows.
    loop_rows = min(10**5, rows)
    three = {"I": i_small[:loop_rows], "X": x_small[:loop_rows], "Y": x_small[:loop_rows] * 2}
    three_path = os.path.join(tmp, "three.tab")
    write_table(three_path, three, loop_rows)
    three_files = {n: raw(f"three-{n}", v) for n, v in three.items()}

    def three_maps():
        return {n: np.memmap(f, dtype=three[n].dtype, mode="r") for n, f in three_files.items()}

    def dict_rows(maps):
        i, x, y = maps["I"], maps["X"], maps["Y"]
        return [{"I": i.item(r), "X": x.item(r), "Y": y.item(r)} for r in range(loop_rows)]

    cases.append(Case(f"for row in t ({loop_rows} x 3 columns)", loop_rows, lambda t: list(t),
                      "dicts built from three memmaps", dict_rows, setup=lambda: opened(three_path),
                      bound_setup=three_maps, check=lambda: list(opened(three_path)) == dict_rows(three_maps()),
                      why="the rows are read a block at a time, but each cell is still decoded into an engine "
                          "value before it becomes a Python object, and each row is a new dict"))

    # Slices of a complex64 [4,64] column, the tiled and the standard manager.
    slice_rows = rows // 10
    vis = (rng.random((slice_rows, 4, 64)) + 1j * rng.random((slice_rows, 4, 64))).astype(np.complex64)
    vis_file = raw("vis", vis)
    vis_paths = {}
    for manager in ("TiledColumnStMan", "StandardStMan"):
        vis_paths[manager] = os.path.join(tmp, f"vis-{manager}.tab")
        write_table(vis_paths[manager], {"DATA": vis}, slice_rows, manager)
    want_box = vis[:, 0:2, 0:32]
    for manager, path in vis_paths.items():
        cases.append(Case(f"getcolslice [0:2,0:32] c8[4,64] {manager}", slice_rows,
                          lambda t: t.getcolslice("DATA", [0, 0], [1, 31]),
                          "strided copy out of a mapping",
                          lambda _: on_mapping(vis_file, np.complex64, (slice_rows, 4, 64))[:, 0:2, 0:32].copy(),
                          setup=lambda p=path: opened(p),
                          check=lambda p=path: np.array_equal(opened(p).getcolslice("DATA", [0, 0], [1, 31]),
                                                              want_box),
                          why="each cell's two runs copied out of the mapping on their own"))
    for manager, path in vis_paths.items():
        cases.append(Case(f"getcol c8[4,64] {manager}", slice_rows, lambda t: t.getcol("DATA"),
                          "copy out of a mapping", lambda _: mapped(vis_file, np.complex64, (slice_rows, 4, 64)),
                          setup=lambda p=path: opened(p),
                          check=lambda p=path: np.array_equal(opened(p).getcol("DATA"), vis),
                          why="the stored bytes copied out of the file's mapping into the answer"))
    new_box = (want_box * 2).copy()

    def vis_putslice(t):
        t.putcolslice("DATA", new_box, [0, 0], [1, 31])
        t.flush()

    def vis_assign(m):
        m[:, 0:2, 0:32] = new_box
        m.flush()

    def vis_memmap():
        return np.memmap(shutil.copyfile(vis_file, scratch("vis")), dtype=np.complex64, mode="r+",
                         shape=(slice_rows, 4, 64))

    for manager, path in vis_paths.items():
        cases.append(Case(f"putcolslice [0:2,0:32] c8[4,64] {manager} + flush", slice_rows, vis_putslice,
                          "strided assignment into a mapping + flush", vis_assign,
                          setup=lambda p=path: writable_copy(p), bound_setup=vis_memmap,
                          why="the region is half of each cell, but whole cells are replaced: the rows are "
                              "read once into their pending block and merged there, and the flush writes the "
                              "whole file anew beside the old one (a kill leaves one or the other) and frees the "
                              "old; the bound writes only the region into pages already there"))

    # A variable-shape column, created and rewritten.
    def varshape_desc():
        return tables.maketabdesc([tables.makearrcoldesc("DATA", 0j, ndim=2, valuetype="complex")])

    def make_varshape(path):
        t = tables.table(path, varshape_desc(), nrow=slice_rows)
        t.putcol("DATA", vis)
        t.close()

    def create_varshape(_):
        make_varshape(scratch("var"))

    cases.append(Case("table(nrow) var-shape c8[4,64] + putcol + close", slice_rows, create_varshape, "tofile",
                      lambda _: vis.tofile(scratch("vis")),
                      why="the putcol first copies the values into the table's memory (fresh pages the "
                          "kernel zeroes); the close then writes each cell from there behind its own head "
                          "with vectored writes, in about the time of tofile"))
    var_path = os.path.join(tmp, "var.tab")
    make_varshape(var_path)
    vis_again = vis * 2

    def var_putcol(t):
        t.putcol("DATA", vis_again)
        t.flush()

    def new_file_rename(_):
        p = scratch("vis")
        vis_again.tofile(p + ".new")
        os.replace(p + ".new", p)

    cases.append(Case("putcol var-shape c8[4,64] + flush", slice_rows, var_putcol, "new file + rename",
                      new_file_rename, setup=lambda: writable_copy(var_path),
                      why="the putcol first copies the values into the table's memory; the flush then "
                          "writes the new array file from there, each cell behind its own head, and renames "
                          "it into place in about the time of the bound"))

    # Texts of 10 to 20 characters into a 5-column table.
    text_lengths = np.random.default_rng(9).integers(10, 21, rows)
    texts = np.array(["t" * n for n in text_lengths])
    wide_path = os.path.join(tmp, "wide.tab")
    write_table(wide_path, {"S": texts, "A": x_small, "B": i_small, "C": x_small, "D": i_small}, rows)

    def putcol_texts(t):
        t.putcol("S", texts[::-1])
        t.flush()

    cases.append(Case("putcol 10-20 char texts, 5 columns + flush", rows, putcol_texts, "join + encode + write",
                      join_encode_write, setup=lambda: writable_copy(wide_path),
                      bound_setup=lambda: texts[::-1].tolist(),
                      why="new text lengths move every cell: the flush writes the manager's file anew (51 MB "
                          "for 15 MB of texts: the other columns' bytes read from the old file and written "
                          "again, a bucket at a time) and renames it in, and dropping the old file frees its "
                          "pages; that flush alone takes 65-70 ms on a RAM disk, four fifths of it in the "
                          "kernel (the new file's pages allocated, the old one's freed, 24 MB read back), the "
                          "put (UTF-8 of the reversed view in one pass, onto huge pages) about 23 ms; on ext4 "
                          "the fsync of the lock record then waits for that file's write-back (1.7-2.3x on a "
                          "RAM disk)"))

    # An IncrementalStMan column with runs of 100 rewritten.
    ism_rows = rows
    ism_values = np.repeat(x_small[: ism_rows // 100], 100)
    ism_path = os.path.join(tmp, "ism.tab")
    write_table(ism_path, {"X": np.zeros(ism_rows)}, ism_rows, "IncrementalStMan")

    def ism_putcol(t):
        t.putcol("X", ism_values)
        t.flush()

    cases.append(Case("putcol IncrementalStMan (runs 100) + flush", ism_rows, ism_putcol,
                      "runs found with NumPy + tofile", runs_found({"X": ism_values}),
                      setup=lambda: writable_copy(ism_path),
                      why="every row compared with the one before as the file is built anew"))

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
    raster_file = raw("raster", raster)
    data_at = os.path.getsize(fits_path) - raster.nbytes - (-raster.nbytes % 2880)

    def fits_fromfile(_):
        a = np.fromfile(fits_path, dtype=">f4", count=side * side, offset=data_at)
        a.byteswap(inplace=True)
        return a.view("<f4").reshape(side, side)

    cases.append(Case("image(FITS).getdata 4096^2", side * side, lambda _: images.image(fits_path).getdata(),
                      "fromfile + byteswap", fits_fromfile,
                      check=lambda: np.array_equal(images.image(fits_path).getdata(), raster),
                      why="the header's cards parsed into a coordinate system before the raster is read and "
                          "turned to the machine's byte order"))
    cases.append(Case("image(table).getdata 4096^2", side * side, lambda _: images.image(image_path).getdata(),
                      "copy out of a mapping", lambda _: mapped(raster_file, np.float32, (side, side)),
                      check=lambda: np.array_equal(images.image(image_path).getdata(), raster),
                      why="the image's table opened (its description, keywords, coordinates) before the "
                          "raster is copied out of the mapping, 2 MiB at a time"))
    cube = np.random.default_rng(3).standard_normal((64, 512, 512), dtype=np.float32)
    cube_path = os.path.join(tmp, "cube.im")
    images.image(cube_path, shape=list(cube.shape)).putdata(cube)
    cube_file = raw("cube", cube)
    cases.append(Case("image(table).getdata 64x512x512", cube.size, lambda _: images.image(cube_path).getdata(),
                      "fromfile", lambda _: np.fromfile(cube_file, dtype=np.float32).reshape(cube.shape),
                      check=lambda: np.array_equal(images.image(cube_path).getdata(), cube), raster=cube.nbytes,
                      why="the tiles' runs are placed in the raster in file order"))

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

    def toworld(i):
        return [i.toworld((float(k % side), 7.0)) for k in range(pixels)]

    # The fastest peer form converts every pixel in one array call; toworld takes one
    # pixel a call by design, so the ratio is the price of a Python call per pixel.
    pixel_grid = np.column_stack([np.full(pixels, 7.0), np.arange(pixels, dtype=np.float64) % side])

    def astropy_toworld(w):
        return w.wcs_pix2world(pixel_grid, 0)

    def astropy_wcs():
        from astropy.io import fits
        from astropy.wcs import WCS
        return WCS(fits.getheader(fits_path))

    cases.append(Case(f"image.toworld x {pixels}", pixels, toworld, "astropy wcs_pix2world, one array call",
                      astropy_toworld, setup=lambda: images.image(image_path), bound_setup=astropy_wcs,
                      why="toworld converts one pixel a call by design: a Python call, its argument's "
                          "conversion and a result list per pixel, against one array call for all"))

    # --- measures and quanta ---
    from tavorine import quanta
    from tavorine.measures import measures

    calls = 10**4
    elong, phi, height, mjd = 0.12, 0.92, 50.0, 60000.25

    def frame():
        dm = measures()
        dm.do_frame(dm.position("WGS84", elong, phi, {"value": height, "unit": "m"}))
        dm.do_frame(dm.epoch("UTC", {"value": mjd, "unit": "d"}))
        return dm

    def to_azel(dm):
        src = dm.direction("J2000", 1.0, 0.5)
        return [dm.measure(src, "AZEL") for _ in range(calls)]

    def erfa_frame():
        import erfa
        # The observer's frame once: the epoch's precession-nutation, Earth rotation and
        # place; each call then goes J2000 -> CIRS -> observed. (The frame tie of J2000 to
        # ICRS, some 20 milliarcseconds, is left out: a step per call the module does not
        # take either.)
        astrom, _ = erfa.apco13(2400000.5, mjd, 0.0, elong, phi, height, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
        return erfa, astrom

    def erfa_azel(state):
        erfa, astrom = state
        out = []
        for _ in range(calls):
            ri, di = erfa.atciq(1.0, 0.5, 0.0, 0.0, 0.0, 0.0, astrom)
            out.append(erfa.atioq(ri, di, astrom)[:2])
        return out

    def azel_check():
        dm = frame()
        got = dm.measure(dm.direction("J2000", 1.0, 0.5), "AZEL")
        erfa, astrom = erfa_frame()
        az, zen = erfa.atioq(*erfa.atciq(1.0, 0.5, 0.0, 0.0, 0.0, 0.0, astrom), astrom)[:2]
        ours_az = got["m0"]["value"] % (2 * np.pi)
        ours_el = got["m1"]["value"]
        # The same direction within an arcminute: the models differ in their fine terms.
        return abs(ours_az - az % (2 * np.pi)) < 3e-4 and abs(ours_el - (np.pi / 2 - zen)) < 3e-4

    cases.append(Case(f"measure J2000->AZEL x {calls}", calls, to_azel, "pyerfa per call, frame once",
                      erfa_azel, setup=frame, bound_setup=erfa_frame, check=azel_check,
                      why="each call converts a measure record: the frame's epoch and place are read from the "
                          "frame and the conversion chain is walked per call"))

    def astropy_units():
        import astropy.units as u
        return u

    def quantities(_):
        return [quanta.quantity("1.5km").get_value("m") for _ in range(calls)]

    def astropy_quantities(u):
        return [u.Quantity("1.5km").to_value(u.m) for _ in range(calls)]

    cases.append(Case(f"quantity('1.5km').get_value('m') x {calls}", calls, quantities, "astropy Quantity.to_value",
                      astropy_quantities, bound_setup=astropy_units))
    return cases


def run(cases, repeats, only):
    have_duck = True
    try:
        import duckdb  # noqa: F401
    except ImportError:
        have_duck = False
    header = (f"{'call':<44} {'rows':>9} {'ours ms':>9} {'bound':<38} {'bound ms':>9} "
              + (f"{'duckdb ms':>9} " if have_duck else "") + f"{'ratio':>6} {'peak MiB':>9} {'bound MiB':>9}  why")
    print(header)
    print("-" * len(header))
    for case in cases:
        if only and not any(word.lower() in case.call.lower() for word in only.split(",")):
            continue
        if case.check and not case.check():
            print(f"{case.call:<44} VALUES DIFFER from the bound")
            continue
        ours = bound = float("inf")
        ours_peak = bound_peak = float("inf")
        for _ in range(repeats):
            t, p = _measure_in_child(case.setup, case.ours)
            ours, ours_peak = min(ours, t), min(ours_peak, p)
            t, p = _measure_in_child(case.bound_setup or case.setup, case.bound)
            bound, bound_peak = min(bound, t), min(bound_peak, p)
        duck = float("inf")
        if have_duck and case.duck:
            columns, sql = case.duck
            for _ in range(repeats):
                t, _ = _measure_in_child(lambda c=columns: duck_table(c), lambda con, q=sql: con.execute(q).fetchnumpy())
                duck = min(duck, t)
        duck_text = (f"{duck * 1e3:9.1f} " if duck < float("inf") else f"{'':>9} ") if have_duck else ""
        # The row's ratio is against its fastest honest peer: NumPy or DuckDB on one thread.
        ratio = ours / min(bound, duck)
        why = case.why if ratio > 1.5 else ""
        if ratio > 1.5 and not why:
            why = "(no reason recorded)"
        if case.raster:
            why = f"peak {ours_peak / case.raster:.2f}x the answer's bytes; " + why
        print(f"{case.call:<44} {case.rows:>9} {ours * 1e3:9.1f} {case.bound_name:<38} {bound * 1e3:9.1f} "
              f"{duck_text}{ratio:6.2f} {ours_peak / MIB:9.1f} {bound_peak / MIB:9.1f}  {why}", flush=True)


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
    parser.add_argument("--only", default="", help="rows whose call holds one of these comma-separated words")
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        SCRATCH["root"] = tmp
        cases = build_cases(tmp, args.rows, args.big)
        print(f"{args.rows} rows (big: {args.big}), best of {args.repeats}, under {tmp}")
        run(cases, args.repeats, args.only)


if __name__ == "__main__":
    sys.exit(main())
