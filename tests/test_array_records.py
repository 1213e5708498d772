"""Array columns kept as records of the StandardStMan array file (no FixedShape option):
whole-column reads of cells of one shape, in-place writes of whole columns, and the
records' bytes, held against NumPy and against records laid out by hand."""
import os
import shutil
import struct

import numpy as np
import pytest

from tavorine import tables

import buildtree

table_hooks = buildtree.hooks("_tavorine_table_hooks")

ROWS = 3000


def _values(rows=ROWS, seed=48):
    rng = np.random.default_rng(seed)
    return {
        "FLAG": rng.random((rows, 4)) < 0.3,
        "WIDE": rng.random((rows, 3, 5)) < 0.5,  # 15 flags: two bytes of bits per record
        "K": rng.integers(-10 ** 6, 10 ** 6, (rows, 3), dtype=np.int32),
        "C": (rng.random((rows, 2)) + 1j * rng.random((rows, 2))).astype(np.complex64),
        "D": rng.random((rows, 2, 2)),
    }


def _desc():
    v = _values(1)
    return tables.maketabdesc([tables.makearrcoldesc(name, value[0].flat[0].item(), shape=list(value.shape[1:]),
                                                     valuetype=value.dtype.name.replace("complex64", "complex")
                                                     .replace("float64", "double").replace("int32", "int"))
                               for name, value in v.items()])


def _make(path, values):
    t = tables.table(path, _desc(), nrow=len(values["FLAG"]), ack=False)
    for name, value in values.items():
        t.putcol(name, value)
    t.close()
    return path


def _make_big(path, values):
    """The table of _make in big-endian byte order, written through the storage
    managers' encoders (the library writes tables in the host's order only)."""
    types = {"bool": "Bool", "int32": "Int", "complex64": "Complex", "float64": "Double"}
    columns = [(name, types[v.dtype.name], "StandardStMan", list(v.shape[1:][::-1]), list(v))
               for name, v in values.items()]
    table_hooks.make_table(path, len(values["FLAG"]), columns, big_endian=True)
    return path


def _table_dat_says_big_endian(path):
    # table.dat is big-endian whatever the data files' order: "Table" object's version
    # (u32 at byte 17), the row count (u32 in version 2, u64 from 3), then the data
    # files' byte order as a u32: 0 big-endian, 1 little-endian.
    with open(os.path.join(path, "table.dat"), "rb") as f:
        head = f.read(33)
    assert head[8:17] == struct.pack(">I", 5) + b"Table"
    (version,) = struct.unpack_from(">I", head, 17)
    (flag,) = struct.unpack_from(">I", head, 25 if version == 2 else 29)
    return flag == 0


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """A little-endian table and a big-endian one, with the same values written."""
    base = tmp_path_factory.mktemp("records")
    values = _values()
    little = _make(str(base / "little"), values)
    big = _make_big(str(base / "big"), values)
    assert not _table_dat_says_big_endian(little) and _table_dat_says_big_endian(big)
    return {"little": little, "big": big}, values


@pytest.mark.parametrize("order", ["little", "big"])
def test_getcol_of_records_equals_numpy(stored, order):
    # Whole column, a stretch from the middle to the end, and single rows: each equal to
    # NumPy's slice of the values written, in either byte order.
    paths, values = stored
    t = tables.table(paths[order], ack=False)
    for name, value in values.items():
        np.testing.assert_array_equal(t.getcol(name), value, err_msg=name)
        np.testing.assert_array_equal(t.getcol(name, 1234, ROWS - 1234), value[1234:], err_msg=name)
        np.testing.assert_array_equal(t.getcol(name, ROWS - 1, 1), value[-1:], err_msg=name)
        buf = np.zeros_like(value[7:107])
        t.getcolnp(name, buf, 7, 100)
        np.testing.assert_array_equal(buf, value[7:107], err_msg=name)
    # The query engine reads the same bytes.
    want = np.flatnonzero(values["FLAG"].any(axis=1))
    assert t.query("any(FLAG)").rownumbers().tolist() == want.tolist()


def _array_file(path):
    with open(os.path.join(path, "table.f0i"), "rb") as f:
        return f.read()


# The records of _values by their stored shape (first axis fastest): flags as bits, or
# the size of each number swapped and how many there are (a Complex is two floats).
RECORD_FORMS = {(4,): ("bits", 4), (5, 3): ("bits", 15), (3,): (4, 3), (2,): (4, 4), (2, 2): (8, 4)}


def _in_order(little, order):
    """A little-endian array file of _values' records as a table of `order` holds it: for
    big-endian every number of the header and the records swapped, the flag bits as they
    are."""
    if order == "little":
        return little
    out = [struct.pack(">IQI", *struct.unpack_from("<IQI", little))]
    at = 16
    while at < len(little):
        (ndim,) = struct.unpack_from("<I", little, at)
        dims = struct.unpack_from(f"<{ndim}I", little, at + 4)
        out.append(struct.pack(f">{ndim + 1}I", ndim, *dims))
        at += 4 * (ndim + 1)
        unit, count = RECORD_FORMS[dims]
        size = (count + 7) // 8 if unit == "bits" else unit * count
        out.append(little[at:at + size] if unit == "bits" else
                   np.frombuffer(little, f"<u{unit}", count, at).astype(f">u{unit}").tobytes())
        at += size
    return b"".join(out)


def test_bool_records_laid_out_by_hand(tmp_path):
    # A new table's array file: a 16-byte header (version 0, the file's length, 4 zero
    # bytes), then one record per cell: ndim, the dimensions (first axis fastest), and the
    # flags as bits, least significant first.
    flags = np.array([[True, False, True, True], [False] * 4, [False, False, False, True]])
    desc = tables.maketabdesc([tables.makearrcoldesc("FLAG", False, shape=[4])])
    t = tables.table(str(tmp_path / "t"), desc, nrow=3, ack=False)
    t.putcol("FLAG", flags)
    t.close()
    records = b"".join(struct.pack("<II", 1, 4) + bytes([b]) for b in (0b1101, 0, 0b1000))
    want = struct.pack("<IQI", 0, 16 + len(records), 0) + records
    assert _array_file(str(tmp_path / "t")) == want
    # The rows rewritten in place keep their records where they are.
    t = tables.table(str(tmp_path / "t"), readonly=False, ack=False)
    t.putcol("FLAG", ~flags)
    t.close()
    records = b"".join(struct.pack("<II", 1, 4) + bytes([b]) for b in (0b0010, 0b1111, 0b0111))
    assert _array_file(str(tmp_path / "t")) == struct.pack("<IQI", 0, 16 + len(records), 0) + records
    np.testing.assert_array_equal(tables.table(str(tmp_path / "t"), ack=False).getcol("FLAG"), ~flags)


@pytest.mark.parametrize("order", ["little", "big"])
def test_putcol_over_records_reads_back_and_keeps_the_layout(stored, tmp_path, order):
    # Whole columns and a stretch written over the stored records, flushed: the values
    # read back, and the array file is the one a table written afresh with the new values
    # holds (in the table's own byte order).
    paths, values = stored
    path = shutil.copytree(paths[order], str(tmp_path / "t"))
    rng = np.random.default_rng(9)
    fresh = {name: np.asarray(v)[::-1].copy() for name, v in values.items()}
    fresh["FLAG"][100:700] = rng.random((600, 4)) < 0.5
    t = tables.table(path, readonly=False, ack=False)
    for name, value in fresh.items():
        t.putcol(name, value)
    t.putcol("WIDE", ~fresh["WIDE"][500:900], startrow=500, nrow=400)
    fresh["WIDE"][500:900] = ~fresh["WIDE"][500:900]
    t.close()
    t = tables.table(path, ack=False)
    for name, value in fresh.items():
        np.testing.assert_array_equal(t.getcol(name), value, err_msg=name)
    assert _array_file(path) == _in_order(_array_file(_make(str(tmp_path / "fresh"), fresh)), order)


def test_unwritten_and_other_shapes(tmp_path):
    # A cell whose reference is 0 (never written, as other writers leave optional
    # columns) reads as the column's default; a record of another shape makes the
    # whole-column read fail naming the row and both shapes, while the cell reads alone.
    rng = np.random.default_rng(2)
    flags, k = rng.random((6, 4)) < 0.5, rng.integers(0, 99, (6, 3), dtype=np.int32)
    desc = tables.maketabdesc([tables.makearrcoldesc("FLAG", False, shape=[4]),
                               tables.makearrcoldesc("K", 0, shape=[3], valuetype="int")])
    path = str(tmp_path / "t")
    t = tables.table(path, desc, nrow=6, ack=False)
    t.putcol("FLAG", flags)
    t.putcol("K", k)
    t.close()
    # The array file holds FLAG's six records (9 bytes each) from byte 16, then K's (20
    # bytes each); the data file holds each row's record offset as a u64.
    with open(os.path.join(path, "table.f0"), "r+b") as f:
        data = f.read()
        ref = struct.pack("<Q", 16 + 9 * 2)
        assert data.count(ref) == 1
        f.seek(data.index(ref))
        f.write(bytes(8))
    with open(os.path.join(path, "table.f0i"), "r+b") as f:
        at = 16 + 9 * 6 + 20 * 2
        f.seek(at)
        assert f.read(8) == struct.pack("<II", 1, 3)
        f.seek(at + 4)
        f.write(struct.pack("<I", 2))
    t = tables.table(path, ack=False)
    flags[2] = False
    np.testing.assert_array_equal(t.getcol("FLAG"), flags)
    with pytest.raises(ValueError, match=r"row 2 holds a cell of shape \(2,\)"):
        t.getcol("K")
    np.testing.assert_array_equal(t.getcell("K", 2), k[2][:2])
    np.testing.assert_array_equal(t.getcol("K", 3, 3), k[3:])


def _files(path):
    return {name: open(os.path.join(path, name), "rb").read() for name in ("table.f0", "table.f0i")}


_RNG = np.random.default_rng(61)
# Columns without a fixed shape, each put whole as one block of cells of one shape: more
# rows than the writer takes at a time, large cells (written from where they are between
# their heads), flags (records of bits), cells with no elements, never-written ones
# (shape [0]: no record at all), and enough rows for a new table's putcol to build the
# files anew rather than patch them.
_SHAPELESS = {
    "complex": (_RNG.random((4200, 2, 64)) + 1j * _RNG.random((4200, 2, 64))).astype(np.complex64),
    "bool": _RNG.random((4200, 3, 5)) < 0.5,
    "int": _RNG.integers(-99, 99, (300, 7), dtype=np.int32),
    "double_empty_axis": np.zeros((300, 0, 3)),
    "double_unwritten": np.zeros((300, 0)),
    "int_many_rows": _RNG.integers(-99, 99, (1 << 16, 1), dtype=np.int32),
}


@pytest.mark.parametrize("kind", sorted(_SHAPELESS))
def test_shapeless_column_put_whole_stores_what_its_cells_would(tmp_path, kind):
    # A block is written as records straight from its bytes; the files must be those
    # that the same cells put as a list of values give. A removed row makes the close
    # build the files anew; a table of many rows is built anew by a putcol of every row
    # too, a new one's and an existing one's.
    values = _SHAPELESS[kind]
    rows, many = len(values), len(values) >= 1 << 16
    default = values.flat[0].item() if values.size else 0.0
    desc = tables.maketabdesc([tables.makearrcoldesc("A", default, ndim=values.ndim - 1,
                                                     valuetype=kind.split("_")[0])])

    def make(name, cells):
        path = str(tmp_path / name)
        t = tables.table(path, desc, nrow=rows + (0 if many else 1), ack=False)
        t.putcol("A", cells, 0, rows)
        if not many:
            t.removerows([rows])
        t.close()
        return path

    by_values = _files(make("values", list(values)))
    whole = make("whole", values)
    assert _files(whole) == by_values
    t = tables.table(whole, readonly=False, ack=False)
    if values.size:
        np.testing.assert_array_equal(t.getcol("A"), values)
    if many:
        t.putcol("A", values[::-1])
        t.flush()
        assert _files(whole) == _files(make("reversed", list(values[::-1])))
    t.close()


def _flag_records(path, rows, seed):
    """A table of one Bool [4] column kept as array-file records, and its flags."""
    flags = np.random.default_rng(seed).random((rows, 4)) < 0.5
    t = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("FLAG", False, shape=[4])]), nrow=rows, ack=False)
    t.putcol("FLAG", flags)
    t.close()
    return path, flags


@pytest.mark.parametrize("damage", ["truncated", "cut at its start", "ndim", "dimension"])
def test_damaged_records_fail_cleanly(tmp_path, damage):
    # A record cut short, a reference past the file's end, a head with a huge ndim or
    # dimension: the read fails with an error; nothing crashes, and the rows before the
    # damage still read.
    rows = 200  # enough rows for the records to be read ahead in windows
    path, flags = _flag_records(str(tmp_path / "t"), rows, seed=1)
    name = os.path.join(path, "table.f0i")
    data = bytearray(open(name, "rb").read())
    assert len(data) == 16 + 9 * rows
    # The records lie one after the other, 9 bytes each (ndim, one dimension, one byte
    # of bits), from byte 16.
    row = 30
    at = 16 + 9 * row
    if damage == "truncated":
        data = data[:at + 6]
    elif damage == "ndim":
        data[at:at + 4] = struct.pack("<I", 0x7FFFFFFF)
    elif damage == "dimension":
        data[at + 4:at + 8] = struct.pack("<I", 0xFFFFFFFF)
    elif damage == "cut at its start":
        data = data[:at]
    open(name, "wb").write(bytes(data))
    t = tables.table(path, ack=False)
    with pytest.raises((RuntimeError, ValueError)):
        t.getcol("FLAG")
    np.testing.assert_array_equal(t.getcol("FLAG", 0, row), flags[:row])


def test_records_out_of_row_order(tmp_path):
    # The records laid out by hand in the reverse of row order and the references in the
    # buckets pointed at them: reads, and the rewrite after a removal, follow the
    # references, not the records' order in the file.
    rows = 300
    path, flags = _flag_records(str(tmp_path / "t"), rows, seed=2)
    refs = b"".join(struct.pack("<Q", 16 + 9 * r) for r in range(rows))
    data = bytearray(open(os.path.join(path, "table.f0"), "rb").read())
    at = data.find(refs[:64])
    assert at > 0
    # Each bucket holds the references of its rows back to back, the buckets in order.
    spots = []
    for r in range(rows):
        spots.append(data.find(struct.pack("<Q", 16 + 9 * r), spots[-1] + 8 if spots else at))
    for r, spot in enumerate(spots):
        data[spot:spot + 8] = struct.pack("<Q", 16 + 9 * (rows - 1 - r))
    open(os.path.join(path, "table.f0"), "wb").write(bytes(data))
    records = b"".join(struct.pack("<II", 1, 4) + bytes([int(np.packbits(f, bitorder="little")[0])])
                       for f in flags[::-1])
    open(os.path.join(path, "table.f0i"), "wb").write(struct.pack("<IQI", 0, 16 + len(records), 0) + records)
    np.testing.assert_array_equal(tables.table(path, ack=False).getcol("FLAG"), flags)
    t = tables.table(path, readonly=False, ack=False)
    t.removerows(np.arange(0, rows, 3))
    t.close()
    keep = np.arange(rows) % 3 != 0
    np.testing.assert_array_equal(tables.table(path, ack=False).getcol("FLAG"), flags[keep])


def test_number_records_partly_out_of_row_order(tmp_path):
    # Records of numbers mostly in row order, with a few rows pointed at other rows'
    # records: a read that copies the records in row order as a run stops where the
    # references leave that order and goes on after it, so every row gets its own
    # record's values.
    rows = 400
    path = str(tmp_path / "t")
    values = np.random.default_rng(8).random((rows, 2)).astype(np.float32)
    t = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("A", 0, shape=[2], valuetype="float",
                                                                     options=4)]), nrow=rows, ack=False)
    t.putcol("A", values)
    t.close()
    record = 16  # the head (ndim, length) and two floats
    assert os.path.getsize(os.path.join(path, "table.f0i")) == 16 + rows * record
    data = bytearray(open(os.path.join(path, "table.f0"), "rb").read())
    spots = []
    for r in range(rows):
        spots.append(data.find(struct.pack("<Q", 16 + record * r), spots[-1] + 8 if spots else 0))
    assert min(spots) > 0
    points = np.arange(rows)
    points[[100, 300]] = points[[300, 100]]  # two rows swapped
    points[200:211] = points[200:211][::-1]  # a stretch reversed
    points[399] = 0  # the last row read from the first record
    for r, spot in enumerate(spots):
        data[spot:spot + 8] = struct.pack("<Q", 16 + record * int(points[r]))
    open(os.path.join(path, "table.f0"), "wb").write(bytes(data))
    t = tables.table(path, ack=False)
    np.testing.assert_array_equal(t.getcol("A"), values[points])
    np.testing.assert_array_equal(t.getcol("A", 150, 240), values[points[150:390]])
    np.testing.assert_array_equal(t.sort("ROWNR() DESC").getcol("A"), values[points][::-1])


@pytest.mark.parametrize("order", ["little", "big"])
def test_removed_rows_keep_the_records_of_the_rest(stored, tmp_path, order):
    # Rows removed from a table of either byte order, with cells written over and rows
    # added before the flush: every column reads back as NumPy's masked values, and the
    # array file is the one a table written afresh with those values holds.
    paths, values = stored
    path = shutil.copytree(paths[order], str(tmp_path / "t"))
    rng = np.random.default_rng(4)
    t = tables.table(path, readonly=False, ack=False)
    want = {name: np.asarray(v).copy() for name, v in values.items()}
    fresh = _values(ROWS, seed=5)
    for name in want:
        t.putcol(name, fresh[name][:300], startrow=1000, nrow=300)
        want[name][1000:1300] = fresh[name][:300]
    t.addrows(5)
    for name in want:
        t.putcol(name, fresh[name][-5:], startrow=ROWS, nrow=5)
        want[name] = np.concatenate([want[name], fresh[name][-5:]])
    keep = rng.random(ROWS + 5) >= 0.2
    t.removerows(np.flatnonzero(~keep))
    t.close()
    t = tables.table(path, ack=False)
    kept = {name: v[keep] for name, v in want.items()}
    for name, value in kept.items():
        np.testing.assert_array_equal(t.getcol(name), value, err_msg=name)
    # Removing rows rewrites the whole table, as a new table is written: in the host's
    # byte order.
    assert not _table_dat_says_big_endian(path)
    assert _array_file(path) == _array_file(_make(str(tmp_path / "fresh"), kept))


def _number_records(path, rows, seed):
    """A table whose numeric array columns are records of the array file, copied one by
    one where the sink takes them as stored: widths of 12 bytes (any width), 16 and 32
    (copies of their own width); P orders the rows at random for sorted views."""
    rng = np.random.default_rng(seed)
    values = {
        "K": rng.integers(-10 ** 6, 10 ** 6, (rows, 3), dtype=np.int32),
        "A": rng.random((rows, 4)).astype(np.float32),
        "D": rng.random((rows, 2, 2)),
    }
    perm = rng.permutation(rows)
    desc = [tables.makescacoldesc("P", 0)]
    desc += [tables.makearrcoldesc(name, v.flat[0].item(), shape=list(v.shape[1:]),
                                   valuetype={"int32": "int", "float32": "float", "float64": "double"}[v.dtype.name])
             for name, v in values.items()]
    t = tables.table(path, tables.maketabdesc(desc), nrow=rows, ack=False)
    t.putcol("P", perm.astype(np.int32))
    for name, value in values.items():
        t.putcol(name, value)
    t.close()
    return values, np.argsort(perm)


def test_number_records_in_views_and_steps(tmp_path):
    # Whole columns, a sorted view (rows out of storage order), a stretch of the view,
    # and row steps: NumPy's fancy indexing of the values written. (Records of the other
    # byte order are read in test_raw, over tables the hooks write big-endian.)
    rows = 700
    path = str(tmp_path / "t")
    values, by_p = _number_records(path, rows, seed=6)
    t = tables.table(path, ack=False)
    view = t.sort("P")
    # Few rows scattered over the table, out of storage order: read row by row, not as
    # a block of their whole span.
    sparse = t.query("P % 20 == 0").sort("P DESC")
    sparse_rows = by_p[[i for i in range(rows - 1, -1, -1) if i % 20 == 0]]
    for name, value in values.items():
        np.testing.assert_array_equal(t.getcol(name), value, err_msg=name)
        np.testing.assert_array_equal(view.getcol(name), value[by_p], err_msg=name)
        np.testing.assert_array_equal(sparse.getcol(name), value[sparse_rows], err_msg=name)
        np.testing.assert_array_equal(view.getcol(name, 100, 250), value[by_p][100:350], err_msg=name)
        np.testing.assert_array_equal(t.getcol(name, 5, 60, 7), value[5:5 + 60 * 7:7], err_msg=name)
        buf = np.full_like(value[:90], 7)
        t.getcolnp(name, buf, 300, 90)
        np.testing.assert_array_equal(buf, value[300:390], err_msg=name)


@pytest.mark.parametrize("damage", ["truncated", "ndim", "dimension", "reference past the end"])
def test_damaged_number_records_fail_cleanly(tmp_path, damage):
    # The records of K are 20 bytes each: ndim, the length, three Ints; those of A and D
    # lie among them after the 16-byte header. A record cut short, a head of another size and a
    # reference past the file's end fail the read with an error, directly and through a
    # sorted view; the rows before the damage still read.
    rows = 200
    path = str(tmp_path / "t")
    values, by_p = _number_records(path, rows, seed=7)
    name = os.path.join(path, "table.f0i")
    data = bytearray(open(name, "rb").read())
    a_bytes, d_bytes, k_bytes = 8 + 16, 12 + 32, 8 + 12
    assert len(data) == 16 + rows * (a_bytes + d_bytes + k_bytes)
    row = 40
    at = data.index(struct.pack("<II", 1, 3) + values["K"][row].tobytes())
    if damage == "truncated":
        data = data[:at + 10]
    elif damage == "ndim":
        data[at:at + 4] = struct.pack("<I", 0x7FFFFFFF)
    elif damage == "dimension":
        data[at + 4:at + 8] = struct.pack("<I", 0xFFFFFFFF)
    else:
        with open(os.path.join(path, "table.f0"), "r+b") as f:
            refs = f.read()
            spot = refs.index(struct.pack("<Q", at))
            f.seek(spot)
            f.write(struct.pack("<Q", 1 << 40))
    open(name, "wb").write(bytes(data))
    t = tables.table(path, ack=False)
    for road in (t, t.sort("P")):
        with pytest.raises((RuntimeError, ValueError)):
            road.getcol("K")
    np.testing.assert_array_equal(t.getcol("K", 0, row), values["K"][:row])


def _boxes(shape):
    """Every slice of a cell of `shape` (NumPy order) from one index, a run, the whole
    axis or a step per axis, as (blc, trc, inc) and NumPy's index of it: those whose
    elements lie together in storage order and those that do not."""
    import itertools
    per_axis = []
    for n in shape:
        per_axis.append([(n - 1, n - 1, 1), (0, n - 1, 1), (-1, -1, 1)] + ([(1, n - 1, 1)] if n > 2 else [])
                        + ([(0, n - 1, 2)] if n > 2 else []))
    for axes in itertools.product(*per_axis):
        blc, trc, inc = ([a[i] for a in axes] for i in range(3))
        index = tuple(slice(None if b < 0 else b, None if t < 0 else t + 1, s) for b, t, s in axes)
        yield blc, trc, inc, (slice(None),) + index


def test_slices_of_records_equal_numpy(tmp_path):
    # getcolslice of every box of each cell shape over the records: the whole column, a
    # sorted view (rows out of storage order), and stepped rows, against NumPy's slice of
    # the values written.
    rows = 300
    path = str(tmp_path / "t")
    values, by_p = _number_records(path, rows, seed=8)
    values["D3"] = np.random.default_rng(3).random((rows, 3, 2, 4))
    t = tables.table(path, readonly=False, ack=False)
    t.addcols(tables.makearrcoldesc("D3", 0.0, shape=[3, 2, 4]))
    t.putcol("D3", values["D3"])
    t.close()
    t = tables.table(path, readonly=True, ack=False)
    view = t.sort("P")
    for name, value in values.items():
        for blc, trc, inc, index in _boxes(value.shape[1:]):
            what = f"{name} {blc} {trc} {inc}"
            np.testing.assert_array_equal(t.getcolslice(name, blc, trc, inc), value[index], err_msg=what)
            np.testing.assert_array_equal(view.getcolslice(name, blc, trc, inc), value[by_p][index], err_msg=what)
            np.testing.assert_array_equal(t.getcolslice(name, blc, trc, inc, 7, 40, 3),
                                          value[7:7 + 40 * 3:3][index], err_msg=what)


def test_slices_of_damaged_and_unwritten_records(tmp_path):
    # A never-written cell slices as zeros; a record cut short fails the slice read with
    # an error, and the rows before it still slice.
    rows = 200
    path = str(tmp_path / "t")
    values, _ = _number_records(path, rows, seed=9)
    f0i = bytearray(open(os.path.join(path, "table.f0i"), "rb").read())
    a5 = f0i.index(struct.pack("<II", 1, 4) + values["A"][5].tobytes())
    with open(os.path.join(path, "table.f0"), "r+b") as f:
        refs = f.read()
        f.seek(refs.index(struct.pack("<Q", a5)))
        f.write(bytes(8))
    values["A"][5] = 0
    t = tables.table(path, readonly=True, ack=False)
    np.testing.assert_array_equal(t.getcolslice("A", [1], [2]), values["A"][:, 1:3])
    k40 = f0i.index(struct.pack("<II", 1, 3) + values["K"][40].tobytes())
    open(os.path.join(path, "table.f0i"), "wb").write(bytes(f0i[:k40 + 10]))
    t = tables.table(path, readonly=True, ack=False)
    with pytest.raises((RuntimeError, ValueError)):
        t.getcolslice("K", [1], [2])
    np.testing.assert_array_equal(t.getcolslice("K", [1], [2], None, 0, 40), values["K"][:40, 1:3])


@pytest.mark.parametrize("damage", [None, "rewritten", "head", "truncated", "reference past the end"])
@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
def test_records_in_row_order_with_one_changed(tmp_path, dtype, damage):
    # One column whose records lie in row order at one stride: the read copies them as a
    # run, and each record that leaves the run partway through (a cell written again, a
    # head of another shape, a file cut short, a reference past its end) is read alone:
    # the cell's new values, or the same clear error with the rows before it intact.
    rows, row = 500, 150
    path = str(tmp_path / "t")
    rng = np.random.default_rng(9)
    values = (rng.random((rows, 4)) + (1j * rng.random((rows, 4)) if dtype == np.complex64 else 0)).astype(dtype)
    kind = "complex" if dtype == np.complex64 else "float"
    t = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("A", 0, shape=[4], valuetype=kind)]),
                     nrow=rows, ack=False)
    t.putcol("A", values)
    t.close()
    record = 8 + values[0].nbytes
    name = os.path.join(path, "table.f0i")
    data = bytearray(open(name, "rb").read())
    assert len(data) == 16 + rows * record
    at = 16 + row * record
    if damage == "rewritten":
        values[row] = values[0] * 3
        t = tables.table(path, readonly=False, ack=False)
        t.putcell("A", row, values[row])
        t.close()
        data = bytearray(open(name, "rb").read())
    elif damage == "head":
        data[at + 4:at + 8] = struct.pack("<I", 5)
    elif damage == "truncated":
        data = data[:at + record - 3]
    elif damage == "reference past the end":
        with open(os.path.join(path, "table.f0"), "r+b") as f:
            refs = f.read()
            f.seek(refs.index(struct.pack("<Q", at)))
            f.write(struct.pack("<Q", len(data) - record + 1))
    open(name, "wb").write(bytes(data))
    t = tables.table(path, ack=False)
    if damage in (None, "rewritten"):
        np.testing.assert_array_equal(t.getcol("A"), values)
        np.testing.assert_array_equal(t.getcol("A", 100, 300), values[100:400])
        return
    with pytest.raises((RuntimeError, ValueError)):
        t.getcol("A")
    np.testing.assert_array_equal(t.getcol("A", 0, row), values[:row])
