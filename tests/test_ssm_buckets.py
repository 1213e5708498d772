"""StandardStMan buckets sized for the table at creation, checked byte by byte against
layouts made here by hand, and Bool columns (flags stored as bits) read and written in
bulk, held against NumPy."""
import os
import struct

import numpy as np
import pytest

from tavorine import tables

HEADER_AREA = 512
# Little-endian header: magic, object length, "StandardStMan" (u32 length + 13 bytes),
# version, byte-order flag, then the u32 fields from bucket_size on.
HEADER_FIELDS = 4 + 4 + 4 + 13 + 4 + 1
# The smallest bucket written: the smallest that files of other software hold.
SMALLEST_BUCKET = 640
FIELDS = ["bucket_size", "nr_buckets", "pers_cache_size", "nr_free_buckets", "first_free_bucket", "nr_idx_buckets",
          "first_idx_bucket", "idx_bucket_offset", "last_string_bucket", "index_length", "nr_indices"]


def ssm_header(path):
    with open(os.path.join(path, "table.f0"), "rb") as f:
        data = f.read()
    assert data[:4] == b"\xbe\xbe\xbe\xbe" and data[12:25] == b"StandardStMan"
    values = struct.unpack_from("<IIIIiIiiiII", data, HEADER_FIELDS)
    return dict(zip(FIELDS, values)), data


def index_rows_per_bucket(header, data):
    # The index stream starts in its first bucket after the 8-byte link; the SSMIndex
    # object (magic, length, "SSMIndex" with its u32 length, version) is followed by the
    # number of entries used and the rows per bucket.
    at = HEADER_AREA + header["first_idx_bucket"] * header["bucket_size"] + 8
    assert data[at:at + 4] == b"\xbe\xbe\xbe\xbe" and data[at + 12:at + 20] == b"SSMIndex"
    return struct.unpack_from("<I", data, at + 28)[0]


@pytest.mark.parametrize("nrow, rows_per_bucket", [
    (100, 32),      # a small table keeps 32-row buckets
    (4095, 32),
    (8192, 128),    # doubled while the table keeps 64 buckets
    (10 ** 5, 1024),
    (300000, 4096),
    # F's share of a 4096-row bucket is 512 bytes, under a page: the rows keep doubling
    # (while the table keeps 64 buckets and the bucket stays within 256 KiB) to a share of
    # 2 KiB.
    (1100000, 16384),
])
def test_bucket_rows_follow_the_table_size(tmp_path, nrow, rows_per_bucket):
    # X (Double), K (Int) and F (Bool): shares of 64, 32 and 1 bits a row, one after
    # the other in every bucket.
    rng = np.random.default_rng(nrow)
    x = rng.random(nrow)
    k = rng.integers(-1000, 1000, nrow).astype(np.int32)
    f = rng.random(nrow) < 0.5
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("K", 0),
                               tables.makescacoldesc("F", False)])
    t = tables.table(path, desc, nrow=nrow, ack=False)
    t.putcol("X", x)
    t.putcol("K", k)
    t.putcol("F", f)
    t.close()

    header, data = ssm_header(path)
    r = rows_per_bucket
    bucket_size = max(SMALLEST_BUCKET, r * 8 + r * 4 + r // 8)
    buckets = -(-nrow // r)
    assert header["bucket_size"] == bucket_size
    assert header["first_idx_bucket"] == buckets
    assert index_rows_per_bucket(header, data) == r
    for b in range(buckets):
        rows = slice(b * r, min((b + 1) * r, nrow))
        n = rows.stop - rows.start
        at = HEADER_AREA + b * bucket_size
        assert data[at:at + 8 * n] == x[rows].astype("<f8").tobytes()
        at += 8 * r
        assert data[at:at + 4 * n] == k[rows].astype("<i4").tobytes()
        at += 4 * r
        assert data[at:at + (n + 7) // 8] == np.packbits(f[rows], bitorder="little").tobytes()

    t = tables.table(path, ack=False)
    assert np.array_equal(t.getcol("X"), x) and np.array_equal(t.getcol("K"), k)
    assert np.array_equal(t.getcol("F"), f)
    t.close()


FLAG_FORMS = [
    ("StandardStMan", 5, None),  # direct: bits inline in the buckets
    ("StandardStMan", 0, None),  # array-file records of packed bits
    ("TiledColumnStMan", 0, None),
    ("TiledColumnStMan", 0, [3, 37]),  # whole cells, rows over many tiles
    ("TiledShapeStMan", 0, [2, 16]),   # cells split over two tiles each
]


@pytest.mark.parametrize("manager, options, tile", FLAG_FORMS)
def test_flag_columns_read_and_write_in_bulk(tmp_path, manager, options, tile):
    # Cells of 3 flags, so that cells straddle bytes; 1000 rows cross buckets and tiles.
    nrow = 1000
    rng = np.random.default_rng(7)
    flags = rng.random((nrow, 3)) < 0.4
    path = str(tmp_path / "t")
    extra = {} if manager == "StandardStMan" else {"datamanagertype": manager, "datamanagergroup": "G"}
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0),
                               tables.makearrcoldesc("FLAG", False, shape=[3], options=options, **extra),
                               tables.makescacoldesc("FLAG_ROW", False)])
    dminfo = None
    if tile:
        dminfo = {"*1": {"TYPE": manager, "NAME": "G", "SPEC": {"DEFAULTTILESHAPE": tile}, "COLUMNS": ["FLAG"]}}
    t = tables.table(path, desc, nrow=nrow, dminfo=dminfo, ack=False)
    if tile:
        assert list(t.getdminfo()["*2"]["SPEC"]["DEFAULTTILESHAPE"]) == tile
    t.putcol("FLAG", flags)
    t.putcol("FLAG_ROW", flags[:, 0])
    t.close()

    t = tables.table(path, readonly=False, ack=False)
    assert np.array_equal(t.getcol("FLAG"), flags)
    assert np.array_equal(t.getcol("FLAG", 37, 501), flags[37:538])
    assert np.array_equal(t.getcol("FLAG_ROW"), flags[:, 0])
    # Writes that start and end inside a byte of the stored bits leave the bits around
    # them as they were.
    expect = flags.copy()
    expect_row = flags[:, 0].copy()
    for start, count in [(3, 5), (11, 600), (999, 1)]:
        part = rng.random((count, 3)) < 0.5
        t.putcol("FLAG", part, start, count)
        t.putcol("FLAG_ROW", part[:, 1], start, count)
        expect[start:start + count] = part
        expect_row[start:start + count] = part[:, 1]
        t.flush()
    t.close()
    t = tables.table(path, ack=False)
    assert np.array_equal(t.getcol("FLAG"), expect)
    assert np.array_equal(t.getcol("FLAG_ROW"), expect_row)
    assert [bool(v) for v in t.getcell("FLAG", 11)] == list(expect[11])
    sel = t.query("X >= 0")
    assert np.array_equal(sel.getcol("FLAG"), expect)
    t.close()


# Bool columns whose cells take 1 (scalar), 3, 4, 7, 8, 9, 64 and 65 bits: rows start
# and end inside bytes or on them, and a cell may span more than a byte.
BOOL_SHAPES = {"B1": None, "B3": [3], "B4": [4], "B7": [7], "B8": [8], "B9": [3, 3], "B64": [8, 8], "B65": [65]}


def bool_table(path, nrow, pad, options):
    cols = [tables.makescacoldesc("B1", False)]
    cols += [tables.makearrcoldesc(name, False, shape=shape, options=options)
             for name, shape in BOOL_SHAPES.items() if shape]
    if pad:
        # 256 bytes a row of direct Doubles: 128-row buckets of more than 32 KiB, whose
        # bit runs are read with pread rather than through the mapping.
        cols.append(tables.makearrcoldesc("PAD", 0.0, shape=[32], options=5))
    return tables.table(path, tables.maketabdesc(cols), nrow=nrow, ack=False)


def flags_for(rng, nrow, shape):
    return rng.random((nrow,) + tuple(reversed(shape or []))) < 0.4


# Array cells inline in small and large buckets (options 5), or as array-file records
# whose references fill the buckets (options 0).
@pytest.mark.parametrize("nrow, pad, options", [(1000, False, 5), (8192, True, 5), (1000, False, 0)],
                         ids=["small-buckets", "large-buckets", "records"])
def test_bool_cells_of_many_lengths_read_and_write_back(tmp_path, nrow, pad, options):
    rng = np.random.default_rng(nrow)
    path = str(tmp_path / "t")
    t = bool_table(path, nrow, pad, options)
    expect = {name: flags_for(rng, nrow, shape) for name, shape in BOOL_SHAPES.items()}
    for name, flags in expect.items():
        t.putcol(name, flags)
    t.close()
    if pad:
        header, _ = ssm_header(path)
        assert header["bucket_size"] >= 32768

    # Parts of the column that start and end inside bytes and cross buckets; the last
    # one ends at the table's end.
    ranges = [(0, nrow), (5, 300), (127, 2), (129, 700), (nrow - 3, 3)]
    t = tables.table(path, ack=False)
    for name, flags in expect.items():
        for start, count in ranges:
            np.testing.assert_array_equal(t.getcol(name, start, count), flags[start:start + count], err_msg=name)
    t.close()

    # Writes from Fortran-ordered and strided arrays, over runs that start and end
    # inside bytes, read back both before the flush (pending cells over stored ones)
    # and after it.
    t = tables.table(path, readonly=False, ack=False)
    for name, shape in BOOL_SHAPES.items():
        flags = expect[name]
        for start, count, form in [(3, 77, "fortran"), (200, 333, "strided"), (nrow - 2, 2, "strided")]:
            fresh = flags_for(rng, 2 * count, shape)
            part = np.asfortranarray(fresh[:count]) if form == "fortran" else fresh[::2]
            t.putcol(name, part, start, count)
            flags[start:start + count] = part
        np.testing.assert_array_equal(t.getcol(name), flags, err_msg=name)
    t.flush()
    for name, flags in expect.items():
        np.testing.assert_array_equal(t.getcol(name), flags, err_msg=name)
    t.close()
    t = tables.table(path, ack=False)
    for name, flags in expect.items():
        np.testing.assert_array_equal(t.getcol(name), flags, err_msg=name)
        np.testing.assert_array_equal(t.getcol(name, 129, 700), flags[129:829], err_msg=name)
        # TaQL reads the column in blocks of its own.
        cells = flags.reshape(nrow, -1)
        for query, rows in [(f"any({name})", cells.any(axis=1)), (f"ntrue({name}) > 1", cells.sum(axis=1) > 1)]:
            np.testing.assert_array_equal(t.query(query).rownumbers(), np.flatnonzero(rows), err_msg=query)
    t.close()


def hand_packed(flags):
    # Row k's cell starts at bit k * (elements a cell), least significant bit first.
    cells = flags.reshape(len(flags), -1)
    out = bytearray((cells.size + 7) // 8)
    for k, cell in enumerate(cells):
        for i, flag in enumerate(cell):
            bit = k * cells.shape[1] + i
            out[bit // 8] |= int(flag) << (bit % 8)
    return bytes(out)


def test_bool_bits_written_in_place_lie_as_laid_out_by_hand(tmp_path):
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makearrcoldesc("F", False, shape=[3], options=5)])
    tables.table(path, desc, nrow=100, ack=False).close()
    header, _ = ssm_header(path)
    assert header["bucket_size"] == SMALLEST_BUCKET  # 32 rows of 3 bits take 12 bytes
    # A small case worked out bit by bit: rows [1,0,1], [0,0,1], [1,1,1] are bits
    # 1,0,1 | 0,0,1 | 1,1 of byte 0 (0b11100101) and bit 0 of byte 1.
    first = np.array([[1, 0, 1], [0, 0, 1], [1, 1, 1]], bool)
    assert hand_packed(first) == b"\xe5\x01"
    rng = np.random.default_rng(3)
    flags = rng.random((100, 3)) < 0.5
    flags[:3] = first
    t = tables.table(path, readonly=False, ack=False)
    # The flush writes these into the existing buckets: whole bytes packed at once, the
    # bits that share a byte with untouched rows one by one.
    t.putcol("F", flags[:70])
    t.putcol("F", flags[70:], 70, 30)
    t.close()
    header, data = ssm_header(path)
    for b in range(4):
        rows = flags[32 * b:32 * (b + 1)]
        at = HEADER_AREA + b * header["bucket_size"]
        assert data[at:at + (3 * len(rows) + 7) // 8] == hand_packed(rows)
    assert data[HEADER_AREA] == 0xE5 and data[HEADER_AREA + 1] & 1 == 1


def test_table_grown_from_empty_gets_the_buckets_of_its_size(tmp_path):
    # Created empty, then filled by appends: the growth past a few thousand rows writes
    # the table anew with the buckets creation would choose for its rows, once small
    # and once more later, and every value survives both.
    rng = np.random.default_rng(5)
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("K", 0),
                               tables.makescacoldesc("F", False)])
    tables.table(path, desc, nrow=0, ack=False).close()
    x, k, f = np.empty(0), np.empty(0, np.int32), np.empty(0, bool)
    for nrow, rows_per_bucket in [(100, 32), (10 ** 5, 1024), (300000, 4096)]:
        added = nrow - len(x)
        more = (rng.random(added), rng.integers(-9, 9, added).astype(np.int32), rng.random(added) < 0.5)
        t = tables.table(path, readonly=False, ack=False)
        t.addrows(added)
        for name, values in zip("XKF", more):
            t.putcol(name, values, len(x), added)
        t.close()
        x, k, f = (np.concatenate(pair) for pair in zip((x, k, f), more))
        header, data = ssm_header(path)
        assert index_rows_per_bucket(header, data) == rows_per_bucket
        assert header["bucket_size"] == max(SMALLEST_BUCKET, rows_per_bucket * 8 + rows_per_bucket * 4 + rows_per_bucket // 8)
        t = tables.table(path, ack=False)
        assert np.array_equal(t.getcol("X"), x) and np.array_equal(t.getcol("K"), k)
        assert np.array_equal(t.getcol("F"), f)
        t.close()


@pytest.mark.parametrize("manager, options", [("StandardStMan", 5), ("StandardStMan", 0), ("TiledColumnStMan", 0)])
@pytest.mark.parametrize("ncorr", [3, 4])
def test_flags_put_whole_read_back_before_and_after_the_flush(tmp_path, manager, options, ncorr):
    # Flags put from C-ordered Boolean arrays are held packed until the flush: every read
    # sees them, later puts over parts of them (a run, one cell, rows removed) keep the
    # rest, and the flush writes what NumPy holds. Cells of 3 flags start inside bytes.
    nrow = 1000
    rng = np.random.default_rng(ncorr)
    path = str(tmp_path / "t")
    extra = {} if manager == "StandardStMan" else {"datamanagertype": manager, "datamanagergroup": "G"}
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0),
                               tables.makearrcoldesc("FLAG", False, shape=[ncorr], options=options, **extra)])
    t = tables.table(path, desc, nrow=nrow, ack=False)
    t.putcol("X", np.arange(nrow, dtype=float))
    t.putcol("FLAG", np.zeros((nrow, ncorr), bool))
    t.close()

    t = tables.table(path, readonly=False, ack=False)
    expect = rng.random((nrow, ncorr)) < 0.4
    # Bytes other than 0 and 1 in a Boolean array are true.
    raw = expect.view(np.uint8) * np.uint8(2)
    t.putcol("FLAG", raw.view(bool))
    run = rng.random((333, ncorr)) < 0.5
    t.putcol("FLAG", run, 101, 333)
    expect[101:434] = run
    t.putcell("FLAG", 7, [True] * ncorr)
    expect[7] = True

    def check(t, expect):
        n = len(expect)
        np.testing.assert_array_equal(t.getcol("FLAG"), expect)
        np.testing.assert_array_equal(t.getcol("FLAG", 5, 600), expect[5:605])
        buf = np.zeros((100, ncorr), bool)
        t.getcolnp("FLAG", buf, 433, 100)
        np.testing.assert_array_equal(buf, expect[433:533])
        for row in (0, 7, 101, 433, n - 1):
            assert [bool(v) for v in t.getcell("FLAG", row)] == list(expect[row])
        np.testing.assert_array_equal(t.getcolslice("FLAG", [1], [2], 99, 300), expect[99:399, 1:3])
        np.testing.assert_array_equal(t.query("any(FLAG)").rownumbers(), np.flatnonzero(expect.any(axis=1)))

    check(t, expect)
    t.removerows([0, 1, 500])
    expect = np.delete(expect, [0, 1, 500], axis=0)
    check(t, expect)
    t.flush()
    check(t, expect)
    t.close()
    t = tables.table(path, ack=False)
    check(t, expect)
    np.testing.assert_array_equal(t.getcol("X"), np.delete(np.arange(nrow, dtype=float), [0, 1, 500]))
    t.close()


@pytest.mark.parametrize("options", [5, 0])
def test_flags_held_packed_are_laid_out_again_with_their_file(tmp_path, options):
    # Texts longer than their slots make the flush lay the StandardStMan file out anew:
    # the flags still pending (packed; one block for the whole column, or two pieces) go
    # into the new file with it.
    nrow = 500
    rng = np.random.default_rng(options)
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("S", ""),
                               tables.makearrcoldesc("F", False, shape=[3], options=options)])
    tables.table(path, desc, nrow=nrow, ack=False).close()
    t = tables.table(path, readonly=False, ack=False)
    flags = rng.random((nrow, 3)) < 0.5
    texts = ["x" * 200 + str(i) for i in range(nrow)]
    t.putcol("F", flags)
    t.putcol("S", texts)
    t.flush()
    flags[300:] = rng.random((nrow - 300, 3)) < 0.5
    t.putcol("F", flags[:300])
    t.putcol("F", flags[300:], 300, nrow - 300)
    t.putcol("S", texts[::-1])
    t.close()
    t = tables.table(path, ack=False)
    np.testing.assert_array_equal(t.getcol("F"), flags)
    assert t.getcol("S") == texts[::-1]
    t.close()


def index_as_other_readers_find_it(header, data):
    """The rows the index covers, read as other readers read it."""
    last_rows, _ = index_entries(header, data)
    return last_rows[-1] + 1 if last_rows else 0


def index_entries(header, data):
    """The last row and the number of each indexed bucket, read as other readers read
    them: an index shorter than a bucket lies whole in its first bucket after the 8-byte
    header; a longer one runs along the chain of index buckets, each link big-endian at
    bytes 4-7."""
    size, length = header["bucket_size"], header["index_length"]
    at = HEADER_AREA + header["first_idx_bucket"] * size
    if length < size:
        stream = data[at + 8:at + 8 + length]
    else:
        stream, bucket = b"", header["first_idx_bucket"]
        while bucket >= 0 and len(stream) < length:
            at = HEADER_AREA + bucket * size
            stream += data[at + 8:at + size]
            bucket = struct.unpack_from(">i", data, at + 4)[0]
        stream = stream[:length]
    # SSMIndex: magic, length, "SSMIndex", version, used, rows per bucket, columns, then the
    # SimpleOrderedMap (length, name, version, default, count, increment) and the Block of
    # last rows (length, name, version, count, rows).
    assert stream[:4] == b"\xbe\xbe\xbe\xbe" and stream[12:20] == b"SSMIndex"
    at = 4 + 4 + 4 + 8 + 4 + 12
    assert stream[at + 8:at + 24] == b"SimpleOrderedMap"
    at += 4 + 4 + 16 + 4 + 12
    assert stream[at + 8:at + 13] == b"Block"
    at += 4 + 4 + 5 + 4
    count = struct.unpack_from("<I", stream, at)[0]
    last_rows = struct.unpack_from(f"<{count}I", stream, at + 4)
    at += 4 + 4 * count
    assert stream[at + 8:at + 13] == b"Block"
    at += 4 + 4 + 5 + 4
    assert struct.unpack_from("<I", stream, at)[0] == count
    return list(last_rows), list(struct.unpack_from(f"<{count}I", stream, at + 4))


SCALARS = {"boolean": True, "uchar": 7, "short": -3, "ushort": 3, "int": -5, "uint": 5, "int64": -9,
           "float": 1.5, "double": 2.5, "complex": 1 + 2j, "dcomplex": 3 - 4j, "string": "ab"}


def check_index(path, nrow, valuetype):
    header, data = ssm_header(path)
    size, length = header["bucket_size"], header["index_length"]
    assert size >= SMALLEST_BUCKET
    assert length >= size or length + 8 <= size, (valuetype, nrow, size, length)
    assert index_as_other_readers_find_it(header, data) == nrow, (valuetype, nrow)


@pytest.mark.parametrize("valuetype", SCALARS)
def test_small_tables_keep_their_index_where_other_readers_look(tmp_path, valuetype):
    # One column of 1 to 40 rows, new; some of them (about the 32 rows of a bucket) after
    # each edit; and a table whose index is a few bytes shorter than the smallest bucket
    # (65 buckets of 32 rows), new and grown to it.
    value = SCALARS[valuetype]
    desc = tables.maketabdesc([tables.makescacoldesc("C", value, valuetype=valuetype)])
    edits = [lambda t: t.addrows(3), lambda t: t.removerows([0, 1]), lambda t: t.putcell("C", 0, value)]
    for nrow in list(range(1, 41)) + [2060]:
        path = str(tmp_path / f"t{nrow}")
        t = tables.table(path, desc, nrow=nrow, ack=False)
        t.putcol("C", [value] * nrow)
        t.close()
        check_index(path, nrow, valuetype)
        if nrow not in (1, 31, 32, 33, 40, 2060):
            continue
        if nrow == 2060:
            path = str(tmp_path / "grown")
            t = tables.table(path, desc, nrow=2040, ack=False)
            t.putcol("C", [value] * 2040)
            t.close()
            edits = [lambda t: t.addrows(20)]
        for edit in edits:
            t = tables.table(path, readonly=False, ack=False)
            edit(t)
            nrow = t.nrows()
            t.close()
            check_index(path, nrow, valuetype)
        t = tables.table(path, ack=False)
        got = t.getcell("C", 0)
        assert t.nrows() == nrow and (complex(*got) if isinstance(got, tuple) else got) == value
        t.close()


# Columns of whole bytes a row: a flush writes each bucket from the cells where the writer
# holds them, each column's share from its cells, zeros between the shares and after them.
WHOLE_BYTES = [("S", "short", np.int16, None), ("L", "int64", np.int64, None),
               ("C", "dcomplex", np.complex128, None), ("A", "float", np.float32, [3])]


@pytest.mark.parametrize("nrow, pieces, bucketsize", [
    (100, 1, None),           # one bucket, mostly empty
    (10 ** 5 + 17, 1, None),  # the last bucket partly filled
    (10 ** 5 + 17, 7, None),  # appended in pieces: a window can span two of them
    (300000, 5, None),        # pieces large enough to be held apart, the later ones in room left after the second
    (5000, 2, 65536),         # a bucket size asked for: zeros after the shares
    (300000, 3, 200000),
])
def test_columns_of_whole_bytes_lie_as_laid_out_by_hand(tmp_path, nrow, pieces, bucketsize):
    rng = np.random.default_rng(nrow + pieces)
    values = {
        "S": rng.integers(-30000, 30000, nrow).astype(np.int16),
        "L": rng.integers(-2 ** 62, 2 ** 62, nrow),
        "C": rng.random(nrow) + 1j * rng.random(nrow),
        "A": rng.random((nrow, 3)).astype(np.float32),
    }
    columns = [tables.makearrcoldesc(name, 0.0, shape=shape, valuetype=vt, options=5) if shape else
               tables.makescacoldesc(name, 0, valuetype=vt) for name, vt, _, shape in WHOLE_BYTES]
    dminfo = None
    if bucketsize:
        dminfo = {"*1": {"TYPE": "StandardStMan", "NAME": "s", "SPEC": {"BUCKETSIZE": bucketsize},
                         "COLUMNS": [c[0] for c in WHOLE_BYTES]}}
    path = str(tmp_path / "t")
    t = tables.table(path, tables.maketabdesc(columns), dminfo=dminfo, ack=False)
    bounds = np.linspace(0, nrow, pieces + 1).astype(int)
    for start, stop in zip(bounds[:-1], bounds[1:]):
        t.addrows(stop - start)
        for name, _, _, _ in WHOLE_BYTES:
            t.putcol(name, values[name][start:stop], startrow=start, nrow=stop - start)
    t.close()

    header, data = ssm_header(path)
    r = index_rows_per_bucket(header, data)
    widths = [np.dtype(dt).itemsize * (shape[0] if shape else 1) for _, _, dt, shape in WHOLE_BYTES]
    bucket_size = header["bucket_size"]
    assert bucket_size == (bucketsize or max(SMALLEST_BUCKET, r * sum(widths)))
    last_rows, buckets = index_entries(header, data)
    assert last_rows == [min((b + 1) * r, nrow) - 1 for b in range(-(-nrow // r))]
    for b, bucket in enumerate(buckets):
        rows = slice(b * r, last_rows[b] + 1)
        n = rows.stop - rows.start
        at = HEADER_AREA + bucket * bucket_size
        for (name, _, dt, _), width in zip(WHOLE_BYTES, widths):
            stored = values[name][rows].astype(np.dtype(dt).newbyteorder("<")).tobytes()
            assert data[at:at + n * width] == stored, (name, b)
            assert not any(data[at + n * width:at + r * width]), (name, b)
            at += r * width
        assert not any(data[at:HEADER_AREA + (bucket + 1) * bucket_size]), b

    t = tables.table(path, ack=False)
    for name, _, _, _ in WHOLE_BYTES:
        assert np.array_equal(t.getcol(name), values[name])
    t.close()


def test_appended_pieces_take_later_edits_before_and_after_the_flush(tmp_path):
    # Pieces of 320 KiB and more put one after another: from the third on each is copied
    # into room left at the end of the block before. Edits into and across them and rows
    # removed among them read back as NumPy has them, before the flush, after it and in a
    # table opened anew.
    piece, rng = 40000, np.random.default_rng(7)
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("K", 0, valuetype="int64"),
                               tables.makearrcoldesc("A", 0.0, shape=[4], valuetype="float", options=4)])
    t = tables.table(path, desc, ack=False)
    model = {"X": np.empty(0), "K": np.empty(0, np.int64), "A": np.empty((0, 4), np.float32)}

    def append(count):
        start = t.nrows()
        t.addrows(count)
        more = {"X": rng.random(count), "K": rng.integers(-10 ** 12, 10 ** 12, count),
                "A": rng.random((count, 4)).astype(np.float32)}
        for name, cells in more.items():
            t.putcol(name, cells, startrow=start, nrow=count)
            model[name] = np.concatenate([model[name], cells])

    def check():
        for name, want in model.items():
            assert np.array_equal(t.getcol(name), want), name
        assert np.array_equal(t.getcol("K", 2 * piece - 3, 7, 3), model["K"][2 * piece - 3:2 * piece + 18:3])

    for _ in range(6):
        append(piece)
    t.putcell("X", 2 * piece + 5, 7.5)
    model["X"][2 * piece + 5] = 7.5
    t.putcell("A", 4 * piece + 1, np.arange(4, dtype=np.float32))
    model["A"][4 * piece + 1] = np.arange(4)
    across = np.arange(1000, dtype=np.int64) * -3
    t.putcol("K", across, startrow=3 * piece - 500)
    model["K"][3 * piece - 500:3 * piece + 500] = across
    gone = list(range(piece - 10, piece + 10)) + [5 * piece + 3]
    t.removerows(gone)
    for name in model:
        model[name] = np.delete(model[name], gone, axis=0)
    append(piece)
    append(piece // 2)
    check()
    t.flush()
    check()
    append(piece)
    append(piece)
    t.close()
    t = tables.table(path, ack=False)
    check()
    t.close()
