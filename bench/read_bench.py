"""Throughput of the raw column read beside numpy.fromfile of the same data file, and the
speed-up of reading N columns of one table from N threads.

Writes its tables under a temporary directory (10**7 elements per column by default): a
StandardStMan Double scalar column and a tiled Complex [4, 64] column, each little- and
big-endian, and a table of N = min(4, cores) Double columns. Prints the best of R runs
of each read and the ratios. Run with the built modules on the path, e.g.
PYTHONPATH=build/python python3 bench/read_bench.py [elements] [repeats].

With `chunks [rows] [chunk]` instead (10**8 and 10**4 by default) it measures small
reads of a big table: getcol(c, i, 1) at rows spread over the column, and the whole
column read in chunks of `chunk` rows beside one getcol of it. The table is written
once and deleted afterwards.

With `cold [elements] [repeats]` it reads the StandardStMan Double column and the tiled
Complex column from a cold page cache (the data file's cached pages dropped with
posix_fadvise before each read) beside numpy.fromfile of the same file, cold as well,
and prints the largest share of the file still cached after a drop (mincore): the drop
evicts only pages no process maps, so this shows that the measure is cold. What stays
are the pages of a StandardStMan file's index, which the open table keeps mapped.

With `texts [rows]` (10**6 by default) it reads a StandardStMan String column of short
texts with getcol, beside the Python bound: the same texts as one bytes object, decoded
and split into str.

One-thread and N-thread runs alternate, so a change in the machine's load meets both.
Beside them, run the same way: the engine's raw gather from C++ threads and a bare
memcpy of the very same stored bytes from C++ threads (bench/raw_threads.cpp, built
against ./build: the memory system's bound for this access pattern), NumPy copying
those bytes out of the mapped data file, and NumPy sums over in-memory arrays.

Tables are read, and little-endian ones written, through the table API, so the
installed module serves; the big-endian tables (written by the test hooks) and the
`raw_threads` program (bench/native.py) need a build tree and are skipped without one.
"""
import os
import sys
import tempfile
import threading
import time

# Nothing here uses BLAS; its idle worker threads would only spin on the cores the
# measured threads need.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import subprocess  # noqa: E402

import numpy as np  # noqa: E402

import native  # noqa: E402

from tavorine import tables  # noqa: E402
from timing import best_each as best  # noqa: E402


def raw_hooks():
    """The build tree's raw-road test hooks, or None with the installed module."""
    try:
        import _tavorine_raw_hooks
    except ImportError:
        return None
    return _tavorine_raw_hooks


def make_bench(path, big, kind, nrow, ncolumns=1):
    """Writes a table: "scalars", StandardStMan Double columns D0, D1, ... holding row +
    c / 10; "tiled", one TiledColumnStMan Complex column VIS of cells [4, 64] holding
    row + k j. Little-endian tables through the table API; big-endian ones, which the API
    does not write, through the build tree's test hooks (False without them)."""
    if big:
        hooks = raw_hooks()
        if hooks is None:
            return False
        hooks.make_bench(path, True, kind, nrow, ncolumns)
        return True
    if kind == "scalars":
        desc = tables.maketabdesc([tables.makescacoldesc(f"D{c}", 0.0) for c in range(ncolumns)])
        t = tables.table(path, desc, nrow=nrow)
        for c in range(ncolumns):
            t.putcol(f"D{c}", np.arange(nrow, dtype=np.float64) + c / 10)
    else:
        desc = tables.maketabdesc([tables.makearrcoldesc("VIS", 0j, shape=[4, 64], valuetype="complex")])
        dminfo = {"*1": {"TYPE": "TiledColumnStMan", "NAME": "TSM", "COLUMNS": ["VIS"],
                         "SPEC": {"DEFAULTTILESHAPE": [64, 4, 64]}}}
        t = tables.table(path, desc, nrow=nrow, dminfo=dminfo)
        cell = np.arange(256, dtype=np.float32).reshape(4, 64) * 1j
        step = 4096
        for first in range(0, nrow, step):
            n = min(step, nrow - first)
            t.putcol("VIS", (np.arange(first, first + n, dtype=np.float32)[:, None, None] + cell).astype(np.complex64),
                     first, n)
    t.close()
    return True


def open_table(path):
    """A column reader of the table at path, and the name of the road it takes."""
    t = tables.table(path, readonly=True, lockoptions="nolock")
    return (lambda column: t.getcol(column)), "tables.table(...).getcol"


def chunks(rows, chunk):
    print(f"StandardStMan Double column of {rows} rows, read in chunks of {chunk} rows")
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "chunks")
        make_bench(path, False, "scalars", rows)
        t = tables.table(path, readonly=True, lockoptions="nolock")
        picks = np.random.default_rng(3).integers(0, rows, 2000)
        start = time.perf_counter()
        for i in picks:
            t.getcol("D0", int(i), 1)
        single = (time.perf_counter() - start) / len(picks)
        print(f"getcol(c, i, 1): {single * 1e6:.2f} us per call (mean of {len(picks)} rows spread over the column)")

        def whole():
            return t.getcol("D0")

        def chunked():
            # Each chunk as a user gets it, a new array; dropped at once.
            for first in range(0, rows, chunk):
                t.getcol("D0", first, min(chunk, rows - first))

        for first in (0, rows // 2, rows - chunk):
            assert np.array_equal(t.getcol("D0", first, chunk), whole()[first:first + chunk])
        one, many = best([whole, chunked], 3)
        print(f"one getcol {one:.3f} s   chunked {many:.3f} s   ratio {many / one:.2f} (target <= 1.3)")
        t.close()


def texts(rows):
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "texts")
        values = [f"src{i % 1000}_{i % 7}" for i in range(rows)]
        t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("S", "")]), nrow=rows)
        t.putcol("S", values)
        t.close()
        t = tables.table(path, readonly=True, lockoptions="nolock")
        assert t.getcol("S") == values
        blob = "\0".join(values).encode()
        got, bound = best([lambda: t.getcol("S"), lambda: blob.decode().split("\0")], 5)
        print(f"String column of {rows} short texts: getcol {got * 1e3:.1f} ms   Python bound (decode + split "
              f"of the same bytes) {bound * 1e3:.1f} ms   ratio {got / bound:.2f} (target <= 1.5)")
        t.close()


def resident_fraction(path):
    """The share of the file's pages in the page cache: mincore over a mapping of it."""
    import ctypes
    import mmap

    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    size = os.path.getsize(path)
    if size == 0:
        return 0.0
    fd = os.open(path, os.O_RDONLY)
    try:
        address = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if address in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "mmap")
        pages = (size + mmap.PAGESIZE - 1) // mmap.PAGESIZE
        vec = (ctypes.c_ubyte * pages)()
        try:
            if libc.mincore(address, size, vec) != 0:
                raise OSError(ctypes.get_errno(), "mincore")
        finally:
            libc.munmap(address, size)
    finally:
        os.close(fd)
    return sum(v & 1 for v in vec) / pages


def cold(elements, repeats):
    """Reads from a cold page cache: the data file's cached pages are dropped with
    posix_fadvise(POSIX_FADV_DONTNEED) before each read, which evicts only pages that no
    process maps (the engine unmaps what it read after a long read), and the share of the
    file still cached after the drop is printed beside each timing."""

    def dropped(path):
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
        return resident_fraction(path)

    with tempfile.TemporaryDirectory() as scratch:
        for kind, column, rows, data_file, dtype in [
            ("scalars", "D0", elements, "table.f0", np.float64),
            ("tiled", "VIS", elements // 256, "table.f0_TSM0", np.complex64),
        ]:
            path = os.path.join(scratch, kind)
            make_bench(path, False, kind, rows)
            data = os.path.join(path, data_file)
            t = tables.table(path, readonly=True, lockoptions="nolock")
            cached = []

            def getcol():
                cached.append(dropped(data))
                start = time.perf_counter()
                t.getcol(column)
                return time.perf_counter() - start

            def fromfile():
                cached.append(dropped(data))
                start = time.perf_counter()
                np.fromfile(data, dtype=dtype)
                return time.perf_counter() - start

            times = [[], []]
            for _ in range(repeats):
                times[0].append(getcol())
                times[1].append(fromfile())
            got, bound = min(times[0]), min(times[1])
            print(f"cold {kind:7s} {os.path.getsize(data) / 1e6:.0f} MB: getcol {got * 1e3:.1f} ms "
                  f"(runs {', '.join(f'{x * 1e3:.0f}' for x in times[0])})   fromfile {bound * 1e3:.1f} ms "
                  f"(runs {', '.join(f'{x * 1e3:.0f}' for x in times[1])})   throughput ratio {bound / got:.2f} "
                  f"(target >= 0.8); cached after each drop at most {100 * max(cached):.1f} %")
            t.close()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "cold":
        cold(int(sys.argv[2]) if len(sys.argv) > 2 else 10 ** 7, int(sys.argv[3]) if len(sys.argv) > 3 else 5)
        return
    if len(sys.argv) > 1 and sys.argv[1] == "texts":
        texts(int(sys.argv[2]) if len(sys.argv) > 2 else 10 ** 6)
        return
    if len(sys.argv) > 1 and sys.argv[1] == "chunks":
        rows = int(sys.argv[2]) if len(sys.argv) > 2 else 10 ** 8
        chunks(rows, int(sys.argv[3]) if len(sys.argv) > 3 else 10 ** 4)
        return
    elements = int(sys.argv[1]) if len(sys.argv) > 1 else 10 ** 7
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    print(f"{elements} elements per column, best of {repeats}")
    with tempfile.TemporaryDirectory() as scratch:
        for kind, column, rows, data_file, dtype, need in [
            ("scalars", "D0", elements, "table.f0", np.float64, 0.8),
            ("tiled", "VIS", elements // 256, "table.f0_TSM0", np.complex64, 0.8),
        ]:
            for big in (False, True):
                path = os.path.join(scratch, f"{kind}-{'big' if big else 'little'}")
                if not make_bench(path, big, kind, rows):
                    print(f"{kind:8s} big    skipped (big-endian tables are written by the build tree's test hooks)")
                    continue
                getcol, road = open_table(path)
                values = getcol(column)
                assert values.size == rows * (1 if kind == "scalars" else 256)
                whole = os.path.join(path, data_file)
                raw, fromfile = best([lambda: getcol(column), lambda: np.fromfile(whole, dtype=dtype)], repeats)
                target = need if not big else 0.5
                ratio = fromfile / raw
                print(f"{kind:8s} {'big' if big else 'little':6s} getcol {raw * 1e3:8.2f} ms  "
                      f"fromfile {fromfile * 1e3:8.2f} ms  throughput ratio {ratio:5.2f} (target >= {target})"
                      f"  [{road}]")

        n = min(4, os.cpu_count() or 1)
        path = os.path.join(scratch, "threads")
        make_bench(path, False, "scalars", elements // n, n)
        getcol, _ = open_table(path)
        reads = [lambda c=c: getcol(f"D{c}") for c in range(n)]

        # The same bytes straight from the mapped file: a StandardStMan bucket holds a
        # block of rows of each column in turn; the buckets of data follow one another
        # from the one holding row 0 (found by the value of its row 1, 1.0).
        rows = elements // n
        bucket = tables.table(path, readonly=True, lockoptions="nolock").getdminfo()["*1"]["SPEC"]["BUCKETSIZE"]
        per = bucket // (n * 8)
        with open(os.path.join(path, "table.f0"), "rb") as f:
            first = f.read(1 << 20).find(np.float64(1.0).tobytes()) - 8
        mapped = np.memmap(os.path.join(path, "table.f0"), np.uint8, "r", offset=first,
                           shape=(rows // per, bucket))
        copies = [lambda c=c: np.array(mapped[:, c * per * 8:(c + 1) * per * 8]) for c in range(n)]
        whole = rows // per * per
        for c in range(n):
            assert np.array_equal(copies[c]().view(np.float64).ravel(), reads[c]()[:whole])

        # What the machine gives N threads right now: NumPy sums, which release the
        # interpreter, over arrays of the same size.
        arrays = [np.ones(rows) for _ in range(n)]
        sums = [lambda k=k: [arrays[k].sum() for _ in range(4)] for k in range(n)]

        def show(name, what, one, many, target=None):
            goal = f" (target >= {target:.2f})" if target else ""
            print(f"{name:8s} N={n}: {what}: one thread {one * 1e3:.2f} ms, {n} threads {many * 1e3:.2f} ms, "
                  f"speed-up {one / many:.2f}{goal}")

        show("threads", "raw getcol", *speed_up(reads, repeats), 0.75 * n)
        if native.available():
            out = subprocess.run([native.program("raw_threads"), path, str(max(repeats, 10))], check=True,
                                 capture_output=True, text=True)
            native_times = native.fields(out.stdout)
            show("engine", "raw gather, C++ threads", native_times["gather_one"], native_times["gather_many"])
            show("bound", "memcpy of the same stored bytes, C++ threads", native_times["copy_one"],
                 native_times["copy_many"])
        else:
            print(f"engine / bound: C++ thread runs skipped (no library in {native.BUILD})")
        show("bound", "numpy copy of the same bytes from the mapped file", *speed_up(copies, repeats))
        show("baseline", "numpy sums", *speed_up(sums, repeats))


def speed_up(tasks, repeats):
    """Best times of the tasks one after another on this thread and of the tasks on one
    new thread each, measured alternately. Threads made for the run land on idle cores
    at once; idle threads woken together were seen to pile up on one core first, and
    to queue for the interpreter on their way out of the barrier."""
    def together():
        threads = [threading.Thread(target=task) for task in tasks]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    return best([lambda: [task() for task in tasks], together], repeats)


if __name__ == "__main__":
    main()
