"""Array columns kept as records of the StandardStMan array file (no FixedShape option):
whole-column reads of cells of one shape, in-place writes of whole columns, and the
records' bytes, held against NumPy and against records laid out by hand."""
import os
import shutil
import struct

import numpy as np
import pytest

from tavorine import tables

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


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """A little-endian table and its big-endian copy, with the values written."""
    base = tmp_path_factory.mktemp("records")
    values = _values()
    little = _make(str(base / "little"), values)
    tables.tablecopy(little, str(base / "big"), valuecopy=True, _endian="big")
    return {"little": little, "big": str(base / "big")}, values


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
    expected = _make(str(tmp_path / "fresh"), fresh)
    if order == "big":
        tables.tablecopy(expected, str(tmp_path / "fresh-big"), valuecopy=True, _endian="big")
        expected = str(tmp_path / "fresh-big")
    assert _array_file(path) == _array_file(expected)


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
    assert _array_file(path) == _array_file(_make(str(tmp_path / "fresh"), kept))
