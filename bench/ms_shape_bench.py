"""The table engine on a table shaped like a MeasurementSet main table (scalar columns X, Y
(Double), K (Int), S (String) beside FLAG (Bool [4]) and DATA (Complex [4])), each figure
printed beside its NumPy or plain-file bound measured in the same run (best of --runs).
Ratios are tavorine time / bound, so 1.0 is as fast as the bound and lower is better,
except where a line says "throughput ratio" (bound / tavorine: higher is better).

    PYTHONPATH=build/python taskset -c 2-5 python3 bench/ms_shape_bench.py [what ...]
        [--rows N] [--runs R]

what is any of: bools, projections, chunks, strings, numbers, wide, appends, ism, delete (all by
default).

bools    getcol of FLAG stored by a StandardStMan and by a TiledColumnStMan against
         np.unpackbits of the same stored bits (bytes read from the file as the bound's
         input) and, for array-file records, against unpacking each record's bits picked
         out of the array file's bytes; putcol + flush against np.packbits + tofile (and,
         for array-file records, against laying the same records and writing them), and
         query('any(FLAG)') against reading the flags and flags.any(axis=1).
projections  SELECT X+1, K*2 and X<0.5 over every row, the result read back, against
         NumPy's getcol and the same operation.
chunks   one StandardStMan Double column read in 10**4-row getcol calls against one
         getcol of the whole column, and the cost of one small call.
strings  getcol of short texts against decoding and splitting the same bytes, putcol +
         flush against '\\n'.join + write, with the growth of peak memory during the
         put and flush as a multiple of the text's size.
numbers  putcol + flush of the Double column X against tofile, with the growth of peak
         memory as a multiple of the values' size.
wide     one Double column of an 8-column table against the same column in a table of
         its own (10**7 rows by default), and the size of a 10-row table's files.
appends  10**5 rows appended to tables of 10**6 and 3 * 10**7 rows (fresh tables each),
         against appending the same bytes to plain files.
ism      putcol + flush of an IncrementalStMan Int column of runs of 100 against tofile.
delete   DELETE FROM $1 WHERE X < 0.1, and removerows of the same rows + flush, against
         NumPy's mask and tofile of every column.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from tavorine import tables
from timing import best, best_each

NCORR = 4


def ms_desc(flag_manager="StandardStMan", with_strings=True, flag_options=5):
    cols = [
        tables.makescacoldesc("X", 0.0),
        tables.makescacoldesc("Y", 0.0),
        tables.makescacoldesc("K", 0),
    ]
    if with_strings:
        cols.append(tables.makescacoldesc("S", ""))
    if flag_manager == "StandardStMan":
        cols.append(tables.makearrcoldesc("FLAG", False, shape=[NCORR], options=flag_options))
    else:
        cols.append(tables.makearrcoldesc("FLAG", False, shape=[NCORR], datamanagertype=flag_manager,
                                          datamanagergroup="TiledFlag"))
    # Complex, as a MeasurementSet's DATA: the values put are complex64 and are stored as
    # they are.
    cols.append(tables.makearrcoldesc("DATA", 0j, shape=[NCORR], valuetype="complex",
                                      datamanagertype="TiledColumnStMan", datamanagergroup="TiledData"))
    return tables.maketabdesc(cols)


def ms_values(rows, seed=1):
    rng = np.random.default_rng(seed)
    return {
        "X": rng.random(rows),
        "Y": rng.random(rows),
        "K": rng.integers(0, 1000, rows).astype(np.int32),
        "S": [f"src{i % 1000}_{i % 7}" for i in range(rows)],
        "FLAG": rng.random((rows, NCORR)) < 0.3,
        "DATA": (rng.random((rows, NCORR)) + 1j).astype(np.complex64),
    }


def make_ms(path, rows, values, flag_manager="StandardStMan", with_strings=True, flag_options=5):
    t = tables.table(path, ms_desc(flag_manager, with_strings, flag_options), nrow=rows, ack=False)
    for name, value in values.items():
        if name == "S" and not with_strings:
            continue
        t.putcol(name, value)
    t.close()


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def bools(args, tmp):
    rows = args.rows
    values = ms_values(rows)
    flags = values["FLAG"]
    packed_path = os.path.join(tmp, "flags.bits")
    # FLAG direct in the StandardStMan buckets (options 5), as array-file records (options
    # 0), and tiled.
    for manager, options in (("StandardStMan", 5), ("StandardStMan", 0), ("TiledColumnStMan", 0)):
        path = os.path.join(tmp, f"bools-{manager}-{options}")
        make_ms(path, rows, values, manager, with_strings=False, flag_options=options)
        manager = f"{manager}/{options}"
        t = tables.table(path, lockoptions="nolock", ack=False)
        assert np.array_equal(t.getcol("FLAG"), flags)
        np.packbits(flags.ravel(), bitorder="little").tofile(packed_path)
        stored = np.fromfile(packed_path, np.uint8)

        def unpack():
            return np.unpackbits(stored, count=rows * NCORR, bitorder="little").view(bool).reshape(rows, NCORR)

        got, bound = best_each([lambda: t.getcol("FLAG"), unpack], args.runs)
        print(f"bools {manager:17s} getcol {got * 1e3:7.2f} ms   np.unpackbits {bound * 1e3:7.2f} ms   "
              f"ratio {got / bound:5.2f} (target <= 1.5)")
        if manager == "StandardStMan/0":
            # What reading the records costs NumPy: each row's record (ndim, one dimension,
            # one byte of bits; 9 bytes, in row order from byte 16 of the array file) picked
            # out of the file's bytes and its bits unpacked. The row's 8-byte reference in
            # the data file, which the engine reads and checks as well, is not counted.
            record_bytes = np.fromfile(os.path.join(path, "table.f0i"), np.uint8)[16:16 + 9 * rows]

            def unpack_records():
                return np.unpackbits(record_bytes.reshape(rows, 9)[:, 8:9], axis=1, count=NCORR,
                                     bitorder="little").view(bool)

            assert np.array_equal(unpack_records(), flags)
            got, bound = best_each([lambda: t.getcol("FLAG"), unpack_records], args.runs)
            print(f"bools {manager:17s} getcol {got * 1e3:7.2f} ms   records picked + np.unpackbits "
                  f"{bound * 1e3:7.2f} ms   ratio {got / bound:5.2f}")

        def any_query():
            return t.taql("SELECT any(FLAG) AS A FROM $1").getcol("A")

        def any_numpy():
            return t.getcol("FLAG").any(axis=1)

        assert np.array_equal(any_query(), flags.any(axis=1))
        got, bound = best_each([any_query, any_numpy], args.runs)
        print(f"bools {manager:17s} query any(FLAG) {got * 1e3:7.2f} ms   getcol + any(axis=1) {bound * 1e3:7.2f} ms   "
              f"ratio {got / bound:5.2f} (target <= 2)")
        t.close()

        w = tables.table(path, readonly=False, lockoptions="nolock", ack=False)
        fresh = ~flags

        def put():
            w.putcol("FLAG", fresh)
            w.flush()

        def pack():
            np.packbits(fresh.ravel(), bitorder="little").tofile(packed_path)

        got, bound = best_each([put, pack], args.runs)
        print(f"bools {manager:17s} putcol+flush {got * 1e3:7.2f} ms   np.packbits + tofile {bound * 1e3:7.2f} ms   "
              f"ratio {got / bound:5.2f} (target <= 1.5)")
        if manager == "StandardStMan/0":
            # What writing the records costs NumPy: each row's 9-byte record (the 8-byte
            # head of ndim and the one dimension, then the cell's four flags packed into
            # one byte) laid out in row order and written to a file. The engine writes
            # them over in place in the array file; the head is taken from that file.
            records_path = os.path.join(path, "table.f0i")
            head = np.fromfile(records_path, np.uint8)[16:24]

            def lay_records():
                # The flags packed as one run, two cells to a byte, then split into
                # nibbles: far quicker in NumPy than packing each row on its own.
                packed = np.packbits(fresh.ravel(), bitorder="little")
                records = np.empty((rows, 9), np.uint8)
                records[:, :8] = head
                records[0::2, 8] = (packed & 0x0F)[:(rows + 1) // 2]
                records[1::2, 8] = (packed >> 4)[:rows // 2]
                records.tofile(packed_path)
                return records

            laid = lay_records()
            assert np.array_equal(np.fromfile(records_path, np.uint8)[16:16 + 9 * rows], laid.ravel())
            got, bound = best_each([put, lay_records], args.runs)
            print(f"bools {manager:17s} putcol+flush {got * 1e3:7.2f} ms   records laid + tofile "
                  f"{bound * 1e3:7.2f} ms   ratio {got / bound:5.2f}")
        w.close()
        assert np.array_equal(tables.table(path, ack=False).getcol("FLAG"), fresh)


def chunks(args, tmp):
    rows = args.rows
    chunk = 10 ** 4
    path = os.path.join(tmp, "chunks")
    make_ms(path, rows, ms_values(rows), with_strings=False)
    t = tables.table(path, lockoptions="nolock", ack=False)
    whole = t.getcol("X")

    def chunked():
        for first in range(0, rows, chunk):
            t.getcol("X", first, min(chunk, rows - first))

    picks = np.random.default_rng(3).integers(0, rows, 5000)
    start = time.perf_counter()
    for i in picks:
        t.getcol("X", int(i), 1)
    single = (time.perf_counter() - start) / len(picks)
    assert np.array_equal(t.getcol("X", rows // 2, chunk), whole[rows // 2:rows // 2 + chunk])
    one, many = best_each([lambda: t.getcol("X"), chunked], args.runs)
    print(f"chunks one getcol {one * 1e3:7.2f} ms   in {chunk}-row calls {many * 1e3:7.2f} ms   "
          f"ratio {many / one:5.2f} (target <= 1.3); getcol(c, i, 1) {single * 1e6:.2f} us a call (target <= 5)")
    t.close()


def projections(args, tmp):
    rows = args.rows
    values = ms_values(rows)
    path = os.path.join(tmp, "projections")
    make_ms(path, rows, values, with_strings=False)
    t = tables.table(path, lockoptions="nolock", ack=False)
    cases = [
        ("X+1", lambda: t.getcol("X") + 1),
        ("K*2", lambda: t.getcol("K").astype(np.int64) * 2),
        ("X<0.5", lambda: t.getcol("X") < 0.5),
    ]
    for expr, numpy in cases:
        def query():
            return t.taql(f"SELECT {expr} AS A FROM $1").getcol("A")

        assert np.array_equal(query(), numpy())
        got, bound = best_each([query, numpy], args.runs)
        print(f"projections SELECT {expr:6s} {got * 1e3:7.2f} ms   NumPy getcol + op {bound * 1e3:7.2f} ms   "
              f"ratio {got / bound:5.2f}")
    t.close()


def strings(args, tmp):
    rows = args.rows
    values = ms_values(rows)
    path = os.path.join(tmp, "strings")
    make_ms(path, rows, values)
    texts = values["S"]
    blob = "\n".join(texts).encode()
    t = tables.table(path, lockoptions="nolock", ack=False)
    assert t.getcol("S") == texts
    got, bound = best_each([lambda: t.getcol("S"), lambda: blob.decode().split("\n")], args.runs)
    print(f"strings getcol {got * 1e3:7.2f} ms   decode + split {bound * 1e3:7.2f} ms   "
          f"ratio {got / bound:5.2f} (target <= 1.5)")
    t.close()

    fresh = [s.upper() for s in texts]
    text_path = os.path.join(tmp, "texts.txt")

    def write_text():
        with open(text_path, "wb") as f:
            f.write("\n".join(fresh).encode())

    w = tables.table(path, readonly=False, lockoptions="nolock", ack=False)

    def put():
        w.putcol("S", fresh)
        w.flush()

    got, bound = best_each([put, write_text], args.runs)
    print(f"strings putcol+flush {got * 1e3:7.2f} ms   join + write {bound * 1e3:7.2f} ms   "
          f"ratio {got / bound:5.2f} (target <= 3)")
    w.close()
    grown, size = peak_growth(path, f"fresh = [f'SRC{{i % 1000}}_{{i % 7}}' for i in range({rows})]", "S",
                              "sum(len(s.encode()) for s in fresh)")
    print(f"strings putcol+flush peak memory growth {grown / 1e6:.1f} MB   text {size / 1e6:.1f} MB   "
          f"ratio {grown / size:5.2f} (target <= 2)")


def peak_growth(path, make, column, size):
    """The growth of peak memory while `fresh` (made by the code `make`) is put into
    `column` and flushed, and the size of what is put (the value of the code `size`),
    measured in a child of its own, its high-water mark reset (clear_refs 5) once the
    values exist, so that only what the put and the flush add shows."""
    code = (
        "import sys\n"
        "import numpy as np\n"
        "from tavorine import tables\n"
        "def hwm():\n"
        "    return int(next(l for l in open('/proc/self/status') if l.startswith('VmHWM')).split()[1]) * 1024\n"
        "def rss():\n"
        "    return int(next(l for l in open('/proc/self/status') if l.startswith('VmRSS')).split()[1]) * 1024\n"
        f"{make}\n"
        "w = tables.table(sys.argv[1], readonly=False, lockoptions='nolock', ack=False)\n"
        "open('/proc/self/clear_refs', 'w').write('5')\n"
        "before = rss()\n"
        f"w.putcol('{column}', fresh); w.flush()\n"
        f"print(hwm() - before, {size})\n"
    )
    out = subprocess.run([sys.executable, "-c", code, path], check=True, capture_output=True, text=True)
    grown, size = map(int, out.stdout.split())
    return grown, size


def numbers(args, tmp):
    rows = args.rows
    values = ms_values(rows)
    path = os.path.join(tmp, "numbers")
    make_ms(path, rows, values, with_strings=False)
    fresh = values["X"] * 2
    raw = os.path.join(tmp, "numbers.raw")
    w = tables.table(path, readonly=False, lockoptions="nolock", ack=False)

    def put():
        w.putcol("X", fresh)
        w.flush()

    got, bound = best_each([put, lambda: fresh.tofile(raw)], args.runs)
    w.close()
    assert np.array_equal(tables.table(path, ack=False).getcol("X"), fresh)
    print(f"numbers Double putcol+flush {got * 1e3:7.2f} ms   tofile {bound * 1e3:7.2f} ms   ratio {got / bound:5.2f}")
    grown, size = peak_growth(path, f"fresh = np.random.default_rng(2).random({rows})", "X", "fresh.nbytes")
    print(f"numbers Double putcol+flush peak memory growth {grown / 1e6:.1f} MB   values {size / 1e6:.1f} MB   "
          f"ratio {grown / size:5.2f}")


def wide(args, tmp):
    rows = args.wide_rows
    column = np.random.default_rng(5).random(rows)
    paths = {}
    for n in (1, 8):
        path = os.path.join(tmp, f"wide{n}")
        t = tables.table(path, tables.maketabdesc([tables.makescacoldesc(f"D{c}", 0.0) for c in range(n)]),
                         nrow=rows, ack=False)
        for c in range(n):
            t.putcol(f"D{c}", column)
        t.close()
        paths[n] = tables.table(path, lockoptions="nolock", ack=False)
    one, eight = best_each([lambda: paths[1].getcol("D0"), lambda: paths[8].getcol("D3")], args.runs)
    assert np.array_equal(paths[8].getcol("D3"), column)
    print(f"wide one column of 8 {eight * 1e3:7.2f} ms   of 1 {one * 1e3:7.2f} ms   "
          f"ratio {eight / one:5.2f} (target <= 1.2)")
    for t in paths.values():
        t.close()
    small = os.path.join(tmp, "small")
    make_ms(small, 10, ms_values(10))
    size = sum(os.path.getsize(os.path.join(small, f)) for f in os.listdir(small))
    ssm = os.path.getsize(os.path.join(small, "table.f0"))
    print(f"wide a 10-row MeasurementSet-shaped table: {size / 1e3:.1f} KB of files, of them its StandardStMan "
          f"file {ssm / 1e3:.1f} KB (target < 100; the rest is the default tile of DATA)")


def appends(args, tmp):
    add = 10 ** 5
    values = ms_values(add, seed=7)
    values.pop("S")
    # The bytes a plain append adds: every column's new values.
    arrays = [np.ascontiguousarray(v) for v in values.values()]
    results = {}
    for rows in (10 ** 6, args.append_rows):
        base = os.path.join(tmp, f"append-base-{rows}")
        t = tables.table(base, ms_desc(with_strings=False), nrow=rows, ack=False)
        t.putcol("X", np.zeros(rows))
        t.close()
        copy = os.path.join(tmp, "append-copy")
        plain = [os.path.join(tmp, f"plain{i}") for i in range(len(arrays))]

        def fresh():
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(base, copy)
            for p in plain:
                with open(p, "wb") as f:
                    f.truncate(rows * 8)

        times = [[], []]
        for _ in range(args.runs):
            fresh()
            t = tables.table(copy, readonly=False, lockoptions="nolock", ack=False)
            start = time.perf_counter()
            t.addrows(add)
            for name, value in values.items():
                t.putcol(name, value, rows, add)
            t.flush()
            times[0].append(time.perf_counter() - start)
            t.close()
            start = time.perf_counter()
            for p, a in zip(plain, arrays):
                with open(p, "ab") as f:
                    a.tofile(f)
            times[1].append(time.perf_counter() - start)
        check = tables.table(copy, ack=False)
        assert check.nrows() == rows + add and np.array_equal(check.getcol("X", rows, add), values["X"])
        check.close()
        results[rows] = (min(times[0]), min(times[1]))
        shutil.rmtree(base)
        shutil.rmtree(copy)
        print(f"appends {add} rows to {rows:>9d}: {results[rows][0] * 1e3:8.2f} ms   plain file appends "
              f"{results[rows][1] * 1e3:7.2f} ms   ratio {results[rows][0] / results[rows][1]:5.2f} (target <= 4)")
    small, big = results[10 ** 6][0], results[args.append_rows][0]
    print(f"appends at {args.append_rows} rows / at 10**6 rows: {big / small:.2f} (target <= 2)")


def ism(args, tmp):
    rows = args.rows
    value = np.repeat(np.arange(rows // 100, dtype=np.int32), 100)
    path = os.path.join(tmp, "ism")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("K", 0, datamanagertype="IncrementalStMan")]),
                     nrow=rows, ack=False)
    raw = os.path.join(tmp, "ism.raw")

    def put():
        t.putcol("K", value)
        t.flush()

    got, bound = best_each([put, lambda: value.tofile(raw)], args.runs)
    assert np.array_equal(t.getcol("K"), value)
    print(f"ism putcol+flush {got * 1e3:7.2f} ms   tofile {bound * 1e3:7.2f} ms   "
          f"throughput ratio {bound / got:5.2f} (target >= 0.5)")
    t.close()


def delete(args, tmp):
    for rows in sorted({10 ** 6, args.delete_rows}):
        values = ms_values(rows, seed=11)
        values.pop("S")
        values.pop("DATA")
        desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("Y", 0.0),
                                   tables.makescacoldesc("K", 0),
                                   tables.makearrcoldesc("FLAG", False, shape=[NCORR])])
        base = os.path.join(tmp, f"delete-{rows}")
        t = tables.table(base, desc, nrow=rows, ack=False)
        for name, value in values.items():
            t.putcol(name, value)
        t.close()
        copy = os.path.join(tmp, "delete-copy")
        plain = os.path.join(tmp, "delete-plain")
        times = [[], [], []]
        keep = ~(values["X"] < 0.1)
        for _ in range(args.runs):
            # The query's DELETE, and removerows of the same rows (the rows found by NumPy):
            # the difference is the query's own share.
            for side, remove in ((0, lambda t: t.taql("DELETE FROM $1 WHERE X < 0.1")),
                                 (2, lambda t: t.removerows(np.nonzero(values["X"] < 0.1)[0]))):
                shutil.rmtree(copy, ignore_errors=True)
                shutil.copytree(base, copy)
                t = tables.table(copy, readonly=False, lockoptions="nolock", ack=False)
                start = time.perf_counter()
                remove(t)
                t.flush()
                times[side].append(time.perf_counter() - start)
                t.close()
                check = tables.table(copy, ack=False)
                for name, value in values.items():
                    assert np.array_equal(check.getcol(name), value[keep]), name
                check.close()
            start = time.perf_counter()
            keep = ~(values["X"] < 0.1)
            for name, value in values.items():
                value[keep].tofile(f"{plain}-{name}")
            times[1].append(time.perf_counter() - start)
        got, bound, removed = min(times[0]), min(times[1]), min(times[2])
        print(f"delete {rows:>9d} rows: DELETE {got * 1e3:8.1f} ms   removerows + flush {removed * 1e3:8.1f} ms   "
              f"mask + tofile {bound * 1e3:7.1f} ms   ratios {got / bound:5.2f} and {removed / bound:5.2f} (target <= 2)")
        shutil.rmtree(base)
        shutil.rmtree(copy, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", nargs="*",
                        default=["bools", "projections", "chunks", "strings", "numbers", "wide", "appends", "ism", "delete"])
    parser.add_argument("--rows", type=int, default=10 ** 6)
    parser.add_argument("--wide-rows", type=int, default=10 ** 7)
    parser.add_argument("--append-rows", type=int, default=3 * 10 ** 7)
    parser.add_argument("--delete-rows", type=int, default=10 ** 7)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    jobs = {"bools": bools, "projections": projections, "chunks": chunks, "strings": strings, "numbers": numbers, "wide": wide,
            "appends": appends, "ism": ism, "delete": delete}
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as tmp:
        for what in args.what:
            jobs[what](args, tmp)


if __name__ == "__main__":
    main()
