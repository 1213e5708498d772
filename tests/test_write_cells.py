"""Cell, column and slice writes from Python: value conversions, the cell check, the
write guard, the dict forms and round trips through the disk."""
import os
import re

import numpy as np
import pytest

from tavorine import tables

NROW = 5


def scalar(name, vt, default=0):
    return tables.makescacoldesc(name, default, valuetype=vt)


def array(name, vt, shape=None, default=0):
    if shape is None:
        return tables.makearrcoldesc(name, default, valuetype=vt)
    return tables.makearrcoldesc(name, default, shape=shape, valuetype=vt)


@pytest.fixture
def t(tmp_path):
    desc = tables.maketabdesc([
        scalar("I", "int"), scalar("D", "double"), scalar("F", "float"), scalar("S", "string", ""),
        scalar("C", "complex"), scalar("B", "boolean", False),
        array("AD", "double", [2, 3]), array("AI", "int", [2]), array("AS", "string", [2], ""),
        array("AC", "complex", [2]), array("AV", "double"), array("CUBE", "double", [4, 3]),
        array("AB", "boolean", [3], False),
    ])
    return tables.table(str(tmp_path / "t"), desc, nrow=NROW)


def reopened(t):
    t.flush()
    return tables.table(t.name(), readonly=True)


# ---------------------------------------------------------------------------------------
# Conversions

@pytest.mark.parametrize("column, value, expected", [
    ("D", np.arange(5, dtype=np.float32), np.arange(5.0)),
    ("I", np.array([1.7, 2.2, 3.9, -1.0, 0.0]), np.array([1, 2, 3, -1, 0])),  # astype("int32")
    ("I", [1, 2, 3, 4, 5], np.arange(1, 6)),
    ("D", [1, 2.5, 3, 4, 5], np.array([1, 2.5, 3, 4, 5])),
    ("D", (1.0, 2.0, 3.0, 4.0, 5.0), np.arange(1.0, 6.0)),
    ("F", np.arange(5, dtype=np.int16), np.arange(5, dtype=np.float32)),
    ("C", np.arange(5) * (1 + 2j), np.arange(5) * (1 + 2j)),
    ("B", np.array([True, False, True, True, False]), np.array([True, False, True, True, False])),
    ("S", np.array(["a", "bb", "c", "", "e"]), ["a", "bb", "c", "", "e"]),
    ("S", ["x", "y", "z", "u", "v"], ["x", "y", "z", "u", "v"]),
    ("D", np.arange(1.0, 5.0).reshape(2, 2), np.array([1, 2, 3, 4, 0])),  # every element a cell
    ("AI", [[1, 2], [3, 4], [5, 6], [7, 8], [9, 10]], np.arange(1, 11).reshape(5, 2)),
    ("AD", np.asfortranarray(np.arange(30.0).reshape(5, 2, 3)), np.arange(30.0).reshape(5, 2, 3)),
    ("AD", np.arange(60.0).reshape(5, 2, 6)[:, :, ::2], np.arange(60.0).reshape(5, 2, 6)[:, :, ::2]),
    ("AD", np.array([["1", "2", "3"], ["4", "5", "6"]] * 5).reshape(5, 2, 3),
     np.tile(np.arange(1.0, 7.0).reshape(2, 3), (5, 1, 1))),  # text parsed by NumPy
    ("AC", np.ones((5, 2), dtype=np.complex128) * 1j, np.ones((5, 2), dtype=np.complex64) * 1j),
])
def test_column_conversions(t, column, value, expected):
    t.putcol(column, value)
    got = reopened(t).getcol(column)
    if isinstance(expected, list):
        assert got == expected
    else:
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("dtype", [np.bool_, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
                                   np.float32, np.float64])
def test_every_numeric_dtype_into_a_double_array_column(t, dtype):
    value = (np.arange(30) % 2).astype(dtype).reshape(5, 2, 3)
    t.putcol("AD", value)
    np.testing.assert_array_equal(reopened(t).getcol("AD"), value.astype(np.float64))


def test_string_array_column(t):
    t.putcol("AS", [["a", "b"], ["c", "d"], ["e", "f"], ["g", "h"], ["i", "j"]])
    t.putcol("AS", {"shape": [2, 2], "array": ["p", "q", "r", "s"]}, startrow=3, nrow=1)  # nrow ignored
    # Elements that are no text are refused, not stored as "".
    with pytest.raises(TypeError, match=r"^putcol/putcell: int cannot be stored in column AS \(valueType string\)$"):
        t.putcol("AS", [[1, 2]], startrow=1)
    got = reopened(t).getcol("AS")
    assert got["shape"] == [5, 2]
    assert got["array"] == ["a", "b", "c", "d", "e", "f", "p", "q", "r", "s"]


@pytest.mark.parametrize("call, error, text", [
    (lambda t: t.putcol("AD", np.float64(1.0), nrow=1), TypeError, "putcol: unsupported array data float64"),
    (lambda t: t.putcol("AD", np.zeros((5, 2, 3), dtype=">f8"), nrow=5), TypeError,
     "putcol: unsupported array data >f8"),
    (lambda t: t.putcol("AD", 1.5, nrow=1), TypeError,
     "putcol: column AD holds arrays: expected a NumPy array, a list or a string array dict, got float"),
    (lambda t: t.putcol("D", {"r0": {"shape": [1], "array": ["x"]}}), TypeError,
     "putcol: unexpected array for a scalar column"),
    (lambda t: t.putcell("I", 0, 1.5), TypeError, "putcol/putcell: double cannot be stored in column I (valueType int)"),
    (lambda t: t.putcell("C", 0, "x"), TypeError, "putcol/putcell: string cannot be stored in column C (valueType complex)"),
    (lambda t: t.putcell("S", 0, b"\xff\xfe"), TypeError, "bytes b'\\xff\\xfe' are not UTF-8 text"),
    (lambda t: t.putcell("D", 0, np.arange(2.0)), ValueError, "putcell: column D takes one value per cell, got 2 values"),
    (lambda t: t.putcell("AD", 0, np.zeros((3, 2))), ValueError,
     "putcol: cell shape [3, 2] does not match column AD fixed shape [2, 3]"),
    (lambda t: t.putcell("NOPE", 0, 1), KeyError, "no such column: NOPE"),
    (lambda t: t.putcell("I", 5, 1), RuntimeError, "row 5 is out of range (table has 5 rows)"),
    (lambda t: t.putcol("I", {"r0": 1, "r-1": 2}), ValueError, "bad row key r-1"),
    (lambda t: t.putvarcol("AV", {"r1": np.zeros(2), "rx": np.zeros(2)}), ValueError, "bad row key rx"),
    (lambda t: t.putcol("AS", {"shape": [2, 2], "array": ["a", "b", "c"]}), ValueError, "3 strings"),
    (lambda t: t.putcol("AV", {"r0": np.array(1.0)}), TypeError, "int cannot be stored in column AV"),
])
def test_refusals(t, call, error, text):
    with pytest.raises(error, match=None) as info:
        call(t)
    assert text in str(info.value)
    assert reopened(t).getcol("I").tolist() == [0] * NROW  # nothing stored by a refused call


def test_int_zero_for_a_value_without_cells(t):
    t.putcol("I", {"r1": np.zeros((2, 0))})  # a scalar column takes no cell: Int 0 stands in
    assert t.getcell("I", 1) == 0


def test_cells_past_the_end(t):
    with pytest.raises(RuntimeError, match=r"^row 5 is out of range \(table has 5 rows\)$"):
        t.putcol("D", np.arange(1.0, 7.0), startrow=2)
    assert reopened(t).getcol("D").tolist() == [0, 0, 0, 0, 0]  # no row of the call is written


@pytest.mark.parametrize("column, values", [
    ("D", np.arange(5.0)),
    ("B", np.array([0, 1, 2, 0, 255], dtype=np.uint8).view(np.bool_)),  # any non-zero byte is true
    ("C", (np.arange(5) + 2j).astype(np.complex64)),
    ("AD", np.arange(30.0).reshape(5, 2, 3)),
    ("AV", np.arange(20.0).reshape(5, 2, 2)),
    ("D", np.arange(5, dtype=np.float32) + 0.5),                       # cast to the column's type
    ("AD", np.asfortranarray(np.arange(30).reshape(5, 2, 3))),         # cast, and brought to C order
    ("AV", np.arange(40.0).reshape(5, 2, 4)[:, :, ::2]),               # strided
])
def test_arrays_of_the_column_type_store_as_other_values_do(tmp_path, column, values):
    # An array of the column's own type is stored whole; a list of its cells goes value by
    # value. Both must give the same cells, before and after flushes in place.
    tables_ = []
    for name, form in (("block", values), ("list", list(values))):
        desc = tables.maketabdesc([tables.makescacoldesc("D", 0.0), tables.makescacoldesc("B", False),
                                   scalar("C", "complex"), array("AD", "double", [2, 3]), array("AV", "double")])
        t = tables.table(str(tmp_path / name), desc, nrow=7)
        t.putcol(column, form, startrow=1)
        t.putcol(column, form[:1], startrow=3)   # inside the stored run
        t.putcol(column, form[:2], startrow=4)   # over part of it
        tables_.append(t)
    block, listed = tables_
    # Rows 0 and 6 stay unwritten: empty cells in the variable-shape column AV.
    np.testing.assert_array_equal(block.getcol(column, 1, 5), listed.getcol(column, 1, 5))
    for _ in range(2):
        block.flush()
        listed.flush()
        block.putcol(column, values[1:3], startrow=0)
        listed.putcol(column, list(values[1:3]), startrow=0)
    block.flush()
    listed.flush()
    got = tables.table(block.name(), readonly=True).getcol(column, 0, 6)
    np.testing.assert_array_equal(got, tables.table(listed.name(), readonly=True).getcol(column, 0, 6))
    assert got[3].tolist() == np.asarray(values[0]).astype(got.dtype).tolist()


@pytest.mark.parametrize("column, block", [
    ("D", np.arange(4.0) + 0.5),
    ("B", np.array([True, False, True, True])),
    ("AC", (np.arange(8) * 1j).astype(np.complex64).reshape(4, 2)),
    ("CUBE", np.arange(48.0).reshape(4, 4, 3)),
    ("AB", np.arange(12).reshape(4, 3) % 3 == 1),  # stored as bits: not a raw copy
])
def test_writer_column_reads_match_cell_reads(t, column, block):
    # Stored rows, a block and single cells pending over them, rows added after the last
    # flush: a whole-column read gives what reading cell by cell gives.
    t.putcol(column, block[:2], startrow=0)
    t.flush()
    t.putcol(column, block[1:], startrow=2)
    t.putcol(column, [block[3]], startrow=0)  # a list: a single cell
    t.addrows(2)
    cells = [t.getcell(column, r) for r in range(t.nrows())]
    for start in (0, 3):
        got = t.getcol(column, startrow=start)
        assert got.dtype == np.asarray(cells[0]).dtype
        np.testing.assert_array_equal(got, np.array(cells[start:]))


def test_startrow_and_store_col_len(t):
    t.putcol("I", [7, 8], startrow=-5)
    assert t.getcol("I").tolist() == [7, 8, 0, 0, 0]
    assert [t.store_col_len(i) for i in (0, 12, 13)] == [NROW, NROW, 0]
    assert tables.table(t.name(), readonly=True).store_col_len(0) == 0


# ---------------------------------------------------------------------------------------
# Integers that do not fit are refused, never wrapped

@pytest.fixture
def ints(tmp_path):
    desc = tables.maketabdesc([scalar("I", "int"), scalar("U", "uchar"), scalar("L", "int64"),
                               scalar("D", "double"), array("AS", "short", [3])])
    return tables.table(str(tmp_path / "ints"), desc, nrow=NROW)


@pytest.mark.parametrize("call, shown", [
    (lambda t: t.putcell("I", 0, 2**31 + 5), "2147483653 does not fit column I of type int32 (row 0)"),
    (lambda t: t.putcell("I", 1, 2**40 + 7), "1099511627783 does not fit column I of type int32 (row 1)"),
    (lambda t: t.putcell("I", 2, np.int64(-2**31 - 1)), "-2147483649 does not fit column I of type int32 (row 2)"),
    (lambda t: t.putcol("I", [1, 2, 3, -2**31 - 1, 5]), "-2147483649 does not fit column I of type int32 (row 3)"),
    (lambda t: t.putcol("I", np.array([1, 2, 2**33]), 2), "8589934592 does not fit column I of type int32 (row 4)"),
    (lambda t: t.putcol("I", np.array([1, 2**40], np.uint64), 1), "1099511627776 does not fit column I of type int32 (row 2)"),
    (lambda t: t.putcol("I", np.array([1.0, np.nan])), "nan does not fit column I of type int32 (row 1)"),
    (lambda t: t.putcol("I", {"r1": 4, "r3": 2**32}), "4294967296 does not fit column I of type int32 (row 3)"),
    (lambda t: t.putcell("U", 2, 256), "256 does not fit column U of type uint8 (row 2)"),
    (lambda t: t.putcol("U", np.array([-1], np.int8), 3, 1), "-1 does not fit column U of type uint8 (row 3)"),
    (lambda t: t.putcell("L", 4, 2**63), "9223372036854775808 does not fit column L of type int64 (row 4)"),
    (lambda t: t.putcell("L", 0, 2**64 + 5), "18446744073709551621 does not fit column L of type int64 (row 0)"),
    (lambda t: t.putcol("AS", np.array([[1, 2, 3], [4, 5, 40000]]), 1), "40000 does not fit column AS of type int16 (row 2)"),
    (lambda t: t.putcell("AS", 3, [1, 2, 70000]), "70000 does not fit column AS of type int16 (row 3)"),
    (lambda t: t.putcolslice("AS", np.array([[1], [99999]]), [1], [1], 2), "99999 does not fit column AS of type int16 (row 3)"),
])
def test_integers_that_do_not_fit(ints, call, shown):
    with pytest.raises(OverflowError, match=f"^{re.escape(shown)}$"):
        call(ints)
    for column in ("I", "U", "L", "AS"):  # nothing of the call is stored
        assert not ints.getcol(column).any()


def test_integers_at_the_limits_are_kept(ints):
    ints.putcol("I", [2**31 - 1, -2**31, 0, 1, 2])
    ints.putcol("U", np.array([255, 0, 1, 2, 3], np.int64))
    ints.putcell("L", 0, 2**63 - 1)
    ints.putcell("L", 1, -2**63)
    ints.putcell("D", 0, 2**70)  # beyond 64 bits, a double column takes the nearest double
    back = reopened(ints)
    assert back.getcol("I").tolist() == [2**31 - 1, -2**31, 0, 1, 2]
    assert back.getcol("U").tolist() == [255, 0, 1, 2, 3]
    assert back.getcol("L").tolist()[:2] == [2**63 - 1, -2**63]
    assert back.getcell("D", 0) == 2.0**70


# ---------------------------------------------------------------------------------------
# The write guard and visibility

def test_write_guard_on_a_read_only_object(t):
    t.flush()
    ro = tables.table(t.name(), readonly=True)
    with pytest.raises(TypeError):  # the conversion fails before the guard is met
        ro.putcol("AD", 1.5, nrow=1)
    for call in (lambda: ro.putcol("I", []), lambda: ro.putcell("I", 0, 1),
                 lambda: ro.putcol("I", {"r0": 1}), lambda: ro.putcolslice("CUBE", np.zeros((1, 1, 1)), [1, 1], [1, 1])):
        with pytest.raises(ValueError, match="^table is not writable$"):
            call()
    # Calls that store nothing never meet the guard.
    assert ro.putcol("I", {}) is None
    assert ro.putvarcol("AV", {}) is None
    assert ro.putcolslice("CUBE", np.zeros((0, 1, 1)), [1, 1], [1, 1]) is None


def test_pending_cells_are_seen_by_every_object(t):
    other = tables.table(t.name())
    t.putcell("D", 3, 2.5)
    assert other.getcell("D", 3) == 2.5
    assert tables.table(t.name(), readonly=True).getcell("D", 3) == 2.5  # the open flushes first


# ---------------------------------------------------------------------------------------
# Dict forms

def test_row_dicts(t):
    t.putcol("I", {"r2": 1, "r0": 2, "x": 3}, startrow=1)
    assert t.getcol("I").tolist() == [0, 2, 0, 1, 0]
    t.putcol("I", {"r1": 4, "r+1": 5})  # equal offsets: the later entry wins
    assert t.getcell("I", 1) == 5
    t.putvarcol("AV", {"r3": np.arange(2.0), "r5": np.arange(3.0)}, startrow=1)
    assert t.getcell("AV", 1).tolist() == [0, 1]
    assert t.getcell("AV", 3).tolist() == [0, 1, 2]


def test_putvarcol_of_getvarcol_round_trips(t):
    cells = [np.arange(3.0), np.zeros(0), np.arange(4.0).reshape(2, 2), np.ones(1), np.zeros((0, 2))]
    for row, cell in enumerate(cells):
        t.putcell("AV", row, cell)
    read = reopened(t).getvarcol("AV", 1, 4)
    t.putcol("AV", np.zeros((4, 1)), startrow=1)
    t.putvarcol("AV", read, startrow=1)
    again = reopened(t)
    for row in range(1, 5):
        got = again.getcell("AV", row)
        assert got.shape == cells[row].shape
        np.testing.assert_array_equal(got, cells[row])


# ---------------------------------------------------------------------------------------
# Slice writes (CUBE cells are (4, 3) in NumPy order)

def base_cubes(t):
    cubes = np.arange(NROW * 12.0).reshape(NROW, 4, 3)
    t.putcol("CUBE", cubes)
    return cubes


@pytest.mark.parametrize("blc, trc, value", [
    ([1, 0], [1, -1], np.arange(9.0).reshape(3, 1, 3) + 1000),   # one line per row
    ([2, 1], [2, 1], np.arange(3.0).reshape(3, 1, 1) + 1000),     # one element per row
    ([-4, 1], [-1, -1], np.arange(18.0).reshape(3, 3, 2) + 1000),  # negative trc reaches as far as the value
    ([0, 0], [3, 2], np.arange(36).reshape(3, 4, 3) + 1000),       # an int box into a double column
])
def test_slice_boxes(t, blc, trc, value):
    cubes = base_cubes(t)
    t.putcolslice("CUBE", value, blc, trc, startrow=1)
    b = [max(x, 0) for x in blc]
    want = cubes.copy()
    want[1:4, b[0]:b[0] + value.shape[1], b[1]:b[1] + value.shape[2]] = value
    np.testing.assert_array_equal(reopened(t).getcol("CUBE"), want)


def unaligned(a):
    raw = np.zeros(a.nbytes + 1, np.uint8)
    out = np.frombuffer(raw.data, a.dtype, a.size, 1).reshape(a.shape)
    out[...] = a
    return out


@pytest.mark.parametrize("form", [
    lambda v: v,                                    # C-ordered doubles: used in place
    lambda v: np.asfortranarray(v),
    lambda v: np.repeat(v, 2, axis=2)[:, :, ::2],   # a strided view
    lambda v: v.astype(">f8"),                      # the other byte order
    unaligned,
    lambda v: v.astype(np.float32),                 # cast to the column's type
])
def test_slice_value_layouts(t, form):
    # However the value's elements lie in memory, the box lands as NumPy assigns it, and
    # the caller's array is left as it was.
    cubes = base_cubes(t)
    value = form(np.arange(12.0).reshape(3, 2, 2) + 1000)
    before = value.copy()
    t.putcolslice("CUBE", value, [1, 1], [2, 2], startrow=1)
    cubes[1:4, 1:3, 1:3] = before
    np.testing.assert_array_equal(t.getcol("CUBE"), cubes)
    np.testing.assert_array_equal(reopened(t).getcol("CUBE"), cubes)
    np.testing.assert_array_equal(value, before)


@pytest.mark.parametrize("blc, trc", [([0, 0], [-1, -1]), ([], [])])
def test_whole_cell_slice_is_putcol(t, blc, trc):
    value = np.arange(36, dtype=np.int16).reshape(3, 4, 3)  # the column form converts
    t.putcolslice("CUBE", value, blc, trc, startrow=2)
    np.testing.assert_array_equal(reopened(t).getcol("CUBE", 2, 3), value)


@pytest.mark.parametrize("column, value, blc, trc, error, text", [
    ("CUBE", np.zeros((1, 1, 3)), [1], [1, -1], ValueError, "putcolslice: blc"),
    ("CUBE", np.zeros((1, 1, 3)), [4, 0], [4, -1], ValueError, "does not lie inside"),
    ("CUBE", np.zeros((1, 1, 3)), [1, 1], [1, 3], ValueError, "does not lie inside"),
    ("CUBE", np.zeros((1, 2, 3)), [1, 0], [1, 2], ValueError, "do not match the box shape"),
    ("CUBE", np.zeros((1, 3)), [1, 0], [1, 2], ValueError, "rank"),
    ("CUBE", [[[1.0]]], [1, 1], [1, 1], TypeError, "putcolslice: unsupported element type"),
    ("CUBE", np.array(1.0), [1, 1], [1, 1], TypeError, "len() of unsized object"),
    ("D", np.zeros((1, 1)), [1], [1], TypeError, "putcol/putcell: array cannot be stored in column D (valueType double)"),
])
def test_slice_refusals(t, column, value, blc, trc, error, text):
    cubes = base_cubes(t)
    with pytest.raises(error) as info:
        t.putcolslice(column, value, blc, trc)
    assert text in str(info.value)
    np.testing.assert_array_equal(t.getcol("CUBE"), cubes)


def test_slice_rows_past_the_end(t):
    cubes = base_cubes(t)
    with pytest.raises(RuntimeError, match=r"row 5 is out of range \(table has 5 rows\)"):
        t.putcolslice("CUBE", np.full((3, 1, 1), -1.0), [0, 0], [0, 0], startrow=3)
    assert t.getcol("CUBE")[:, 0, 0].tolist() == cubes[:, 0, 0].tolist()  # no row of the call is written


@pytest.mark.parametrize("vt, dtype", [("uchar", np.uint8), ("short", np.int16), ("ushort", np.uint16),
                                       ("int", np.int32), ("uint", np.uint32), ("int64", np.int64),
                                       ("float", np.float32), ("double", np.float64), ("complex", np.complex64),
                                       ("dcomplex", np.complex128)])
def test_slice_over_stored_pending_and_added_rows(tmp_path, vt, dtype):
    # A box written across rows read from the file, rows with a pending cell and rows
    # added since the flush lands as NumPy's assignment over the same column does.
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([array("A", vt, [2, 3])]), nrow=6)
    model = (np.arange(36).reshape(6, 2, 3) % 120).astype(dtype)
    t.putcol("A", model)
    t.flush()
    model[2] = 7
    t.putcell("A", 2, model[2])
    t.addrows(3)
    model = np.concatenate([model, np.zeros((3, 2, 3), dtype)])
    value = (np.arange(7 * 2 * 2).reshape(7, 2, 2) % 50 + 60).astype(dtype)
    t.putcolslice("A", value, [0, 1], [1, 2], startrow=1)
    model[1:8, :, 1:3] = value
    np.testing.assert_array_equal(t.getcol("A"), model)
    np.testing.assert_array_equal(reopened(t).getcol("A"), model)


def test_concurrent_slice_writes_keep_every_box(t):
    import threading
    base_cubes(t)
    other = tables.table(t.name())

    def writer(obj, col):
        for _ in range(50):
            obj.putcolslice("CUBE", np.full((NROW, 4, 1), float(col + 1)), [0, col], [3, col])

    threads = [threading.Thread(target=writer, args=(obj, col)) for obj, col in ((t, 0), (other, 1), (t, 2))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    got = reopened(t).getcol("CUBE")
    assert (got == np.array([1.0, 2.0, 3.0])).all()


# ---------------------------------------------------------------------------------------
# Round trip of every column type through the disk

TYPES = [("boolean", np.bool_, False), ("uchar", np.uint8, 0), ("short", np.int16, 0), ("ushort", np.uint16, 0),
         ("int", np.int32, 0), ("uint", np.uint32, 0), ("int64", np.int64, 0), ("float", np.float32, 0.0),
         ("double", np.float64, 0.0), ("complex", np.complex64, 0j), ("dcomplex", np.complex128, 0j),
         ("string", None, "")]


def test_round_trip_of_every_column_type(tmp_path):
    descs = []
    for vt, _, default in TYPES:
        descs.append(scalar("S_" + vt, vt, default))
        descs.append(array("A_" + vt, vt, [2, 3], default))
    path = str(tmp_path / "all")
    t = tables.table(path, tables.maketabdesc(descs), nrow=4)
    values = {}
    for vt, dtype, _ in TYPES:
        if dtype is None:
            sca = [f"s{i}" for i in range(4)]
            arr = [[[f"{i}{j}{k}" for k in range(3)] for j in range(2)] for i in range(4)]
        else:
            sca = (np.arange(4) % 2 if dtype is np.bool_ else np.arange(4) + 1).astype(dtype)
            arr = (np.arange(24) % 2 if dtype is np.bool_ else np.arange(24) + 1).astype(dtype).reshape(4, 2, 3)
        t.putcol("S_" + vt, sca)
        t.putcol("A_" + vt, arr)
        values[vt] = (sca, arr)
    t.flush()
    t.close()
    back = tables.table(path, readonly=True)
    for vt, dtype, _ in TYPES:
        sca, arr = values[vt]
        if dtype is None:
            assert back.getcol("S_" + vt) == sca
            got = back.getcol("A_" + vt)
            assert got["shape"] == [4, 2, 3]
            assert got["array"] == [s for row in arr for line in row for s in line]
        else:
            np.testing.assert_array_equal(back.getcol("S_" + vt), sca)
            got = back.getcol("A_" + vt)
            assert got.dtype == arr.dtype, vt
            np.testing.assert_array_equal(got, arr)


@pytest.mark.parametrize("road", ["made", "grown"])
def test_rows_never_written_read_as_defaults(tmp_path, road):
    # Rows of a new table, or rows added, that no putcol reaches read as each type's
    # default; a stretch in the middle holds what was put there, over several windows of
    # rows the writers lay out at a time.
    n, stretch = 40000, slice(17000, 17100)
    descs = []
    for vt, _, default in TYPES[:-1]:
        descs.append(scalar("S_" + vt, vt, default))
        descs.append(array("A_" + vt, vt, [2], default))
    path = str(tmp_path / "t")
    t = tables.table(path, tables.maketabdesc(descs), nrow=n if road == "made" else 10)
    if road == "grown":
        t.addrows(n - 10)
    want = {}
    for vt, dtype, _ in TYPES[:-1]:
        for name, shape in (("S_" + vt, (n,)), ("A_" + vt, (n, 2))):
            values = np.zeros(shape, dtype)
            values[stretch] = 1
            t.putcol(name, values[stretch], startrow=stretch.start, nrow=stretch.stop - stretch.start)
            want[name] = values
    t.close()
    back = tables.table(path, readonly=True)
    for name, values in want.items():
        got = back.getcol(name)
        assert got.dtype == values.dtype, name
        np.testing.assert_array_equal(got, values, err_msg=name)


def put_column(t, column, value, by_cell):
    """Puts a whole column from one block, or cell by cell, then flushes."""
    if by_cell:
        for r in range(len(value)):
            t.putcell(column, r, value[r])
    else:
        t.putcol(column, value)
    t.flush()


def data_files(path):
    return {f: open(os.path.join(path, f), "rb").read() for f in sorted(os.listdir(path)) if f.startswith("table.f")}


@pytest.mark.parametrize("manager,options,tile", [
    ("TiledColumnStMan", 0, None), ("TiledColumnStMan", 0, [4, 3, 50]), ("TiledShapeStMan", 0, [4, 3, 50]),
    ("StandardStMan", 0, None), ("StandardStMan", 1, None)])
def test_new_column_from_a_block_writes_the_files_of_its_cells(tmp_path, manager, options, tile):
    # A new column is written by creation: from the block putcol keeps, and from the
    # same cells put one by one, the files are the same bytes and read back equal.
    rows = 737  # a partial last row of tiles; more array records than one gathered write takes
    value = (np.arange(rows * 12, dtype=np.float64) * 0.5).reshape(rows, 3, 4)
    files = []
    for name, by_cell in (("block", False), ("cells", True)):
        path = str(tmp_path / name)
        t = tables.table(path, tables.maketabdesc([scalar("I", "int")]), nrow=rows)
        desc = tables.makearrcoldesc("A", 0.0, shape=[3, 4], valuetype="double", datamanagertype=manager,
                                     options=options)
        dminfo = {"*1": {"TYPE": manager, "NAME": "A", "SPEC": {"DEFAULTTILESHAPE": tile}, "COLUMNS": ["A"]}}
        t.addcols(tables.maketabdesc([desc]), dminfo if tile else None)
        put_column(t, "A", value, by_cell)
        assert np.array_equal(t.getcol("A"), value)
        if tile:
            [info] = [v for v in t.getdminfo().values() if v["COLUMNS"] == ["A"]]
            spec = info["SPEC"]
            shapes = [list(c["TileShape"]) for c in spec.get("HYPERCUBES", {}).values()]
            assert tile in shapes + [list(spec["DEFAULTTILESHAPE"])]
        t.close()
        files.append(data_files(path))
    assert files[0] == files[1]


def test_block_written_over_records_in_place_matches_cells_put_one_by_one(tmp_path):
    # Records rewritten in place from a block go out in runs of records that lie back to
    # back in the file as in the block; a record of another shape in between, or records
    # stored in another order than their rows, break the run. Put from a block or cell
    # by cell, the files end the same bytes.
    rows = 1500  # more records than one gathered write takes
    first = np.arange(rows * 12, dtype=np.float64).reshape(rows, 3, 4)
    second = -first - 0.25
    files = []
    for name, by_cell in (("block", False), ("cells", True)):
        path = str(tmp_path / name)
        t = tables.table(path, tables.maketabdesc([array("A", "double")]), nrow=rows)
        t.putcol("A", first[:rows - 20], startrow=0, nrow=rows - 20)
        t.flush()
        for r in reversed(range(rows - 20, rows)):  # the last records stored last row first
            t.putcell("A", r, first[r])
            t.flush()
        t.putcell("A", 700, np.arange(5.0))
        t.flush()
        size = os.path.getsize(os.path.join(path, "table.f0i"))
        put_column(t, "A", second, by_cell)
        record = 4 + 4 * 2 + 12 * 8  # the number of axes, two extents, the elements
        assert os.path.getsize(os.path.join(path, "table.f0i")) in (size, size + record)
        t.close()
        r = tables.table(path, readonly=True, lockoptions="nolock")
        np.testing.assert_array_equal(r.getcol("A"), second)
        r.close()
        files.append(data_files(path))
    assert files[0] == files[1]


@pytest.mark.parametrize("pending", ["new rows", "new rows in part", "old and new rows"])
def test_appended_rows_of_array_records_match_cells_put_one_by_one(tmp_path, pending):
    # Rows appended with their array cells pending from a block: the growth of the files
    # stores those cells as the new records (rows without one get the default); from cells
    # put one by one the same files result, through defaults written over.
    old, new = 70, 130
    value = np.arange((old + new) * 6, dtype=np.float32).reshape(old + new, 2, 3) + 0.5
    first, end = {"new rows": (old, old + new), "new rows in part": (old + 10, old + 50),
                  "old and new rows": (old - 30, old + new)}[pending]
    files = []
    for name, by_cell in (("block", False), ("cells", True)):
        path = str(tmp_path / name)
        desc = tables.maketabdesc([array("A", "float", shape=[2, 3]), array("B", "int", shape=[4]),
                                   scalar("S", "double")])
        t = tables.table(path, desc, nrow=old)
        t.putcol("A", np.zeros((old, 2, 3), np.float32) - 1)
        t.flush()
        t.addrows(new)
        t.putcell("B", old + 5, np.arange(4, dtype=np.int32))
        if by_cell:
            for r in range(first, end):
                t.putcell("A", r, value[r])
        else:
            t.putcol("A", value[first:end], startrow=first, nrow=end - first)
        if pending == "new rows in part":
            t.putcell("A", old + new - 3, value[0])  # a single cell among the new rows
        t.flush()
        t.close()
        r = tables.table(path, readonly=True, lockoptions="nolock")
        expected = np.concatenate([np.zeros((old, 2, 3), np.float32) - 1, np.zeros((new, 2, 3), np.float32)])
        expected[first:end] = value[first:end]
        if pending == "new rows in part":
            expected[old + new - 3] = value[0]
        np.testing.assert_array_equal(r.getcol("A"), expected)
        np.testing.assert_array_equal(r.getcell("B", old + 5), np.arange(4))
        r.close()
        files.append(data_files(path))
    assert files[0] == files[1]
